// Static-Huffman block encoder (methods 5 and 6).
//
// A block is: its symbol count (16 bits); the code-length code (count in 5 bits, lengths in 3
// bits or as a unary tail, a 2-bit zero skip after the third); the literal/length lengths sent
// with that code (count in 9 bits, zero runs as symbols 0, 1 + 4 bits, 2 + 9 bits); the
// position-class lengths like the code-length code but without the skip; then the codes, each
// match followed by its position class and the class's low bits.  An alphabet with a single used
// symbol is sent as a zero count and the symbol; its codes then cost no bits.

#include "codecs/block_encode.h"

#include "codecs/methods.h"

#include <new>

namespace kiv {

std::unique_ptr<EncoderSet> make_block_encoder(BitWriter& writer) {
    std::unique_ptr<BlockEncoder> coder(new (std::nothrow) BlockEncoder(writer));
    if (!coder || !coder->alloc_buf()) return nullptr;
    return coder;
}

// A smaller buffer (only when memory is short) moves the block boundaries: a different stream,
// equally valid.
bool BlockEncoder::alloc_buf() {
    for (std::uint16_t size = 32768;; size = static_cast<std::uint16_t>((size / 10u) * 9u)) {
        if (size < 4096) return false;
        if (alloc_buf(size)) return true;
    }
}

bool BlockEncoder::alloc_buf(std::uint16_t size) {
    bufsiz = size;
    buf.reset(new (std::nothrow) std::uint8_t[bufsiz]);
    return buf != nullptr;
}

void BlockEncoder::encode_start(unsigned dicbit_) {
    dicbit = dicbit_;
    const PositionCode code = position_code(dicbit);
    np = code.np;
    pbit = code.pbit;
    for (int i = 0; i < NC; ++i) c_freq[i] = 0;
    for (int i = 0; i < np; ++i) p_freq[i] = 0;
    output_pos = output_mask = 0;
    // The bit writer was started by encode(), which knows the member's streams.
    buf[0] = 0;
}

void BlockEncoder::output(std::uint16_t c, std::uint16_t p) {
    output_mask >>= 1;
    if (output_mask == 0) {
        output_mask = 0x80;
        if (output_pos >= bufsiz - 24) {
            send_block();
            if (bw.unpackable) return;
            output_pos = 0;
        }
        cpos = output_pos++;
        buf[cpos] = 0;
    }
    buf[output_pos++] = static_cast<std::uint8_t>(c);
    ++c_freq[c];
    if (c >= 256) {
        buf[cpos] = static_cast<std::uint8_t>(buf[cpos] | output_mask);
        buf[output_pos++] = static_cast<std::uint8_t>(p >> 8);
        buf[output_pos++] = static_cast<std::uint8_t>(p);
        ++p_freq[position_class(p)];
    }
}

void BlockEncoder::encode_end() {
    if (bw.unpackable) return;
    send_block();
    bw.putbits(7, 0);
}

void BlockEncoder::encode_p(unsigned p) {
    const int j = position_class(p);
    bw.putcode(pt_len[j], pt_code[j]);
    if (j > 1) bw.putbits(static_cast<unsigned>(j - 1), p);
}

static int trimmed_count(const std::uint8_t* len, int n) {
    while (n > 0 && len[n - 1] == 0) --n;
    return n;
}

// The run of zero lengths that starts at len[i]: its length; i moves past it.
static int take_zero_run(const std::uint8_t* len, int& i, int n) {
    const int start = i;
    while (i < n && len[i] == 0) ++i;
    return i - start;
}

void BlockEncoder::count_t_freq() {
    for (int i = 0; i < NT; ++i) t_freq[i] = 0;
    const int n = trimmed_count(c_len, NC);
    int i = 0;
    while (i < n) {
        const int k = c_len[i];
        if (k != 0) {
            ++i;
            ++t_freq[k + 2];
            continue;
        }
        const int count = take_zero_run(c_len, i, n);
        if (count <= 2) {
            t_freq[0] = static_cast<std::uint16_t>(t_freq[0] + count);
        } else if (count <= 18) {
            ++t_freq[1];
        } else if (count == 19) {
            ++t_freq[0];
            ++t_freq[1];
        } else {
            ++t_freq[2];
        }
    }
}

void BlockEncoder::write_pt_len(int n, int nbit, int i_special) {
    n = trimmed_count(pt_len, n);
    bw.putbits(static_cast<unsigned>(nbit), static_cast<unsigned>(n));
    int i = 0;
    while (i < n) {
        const unsigned k = pt_len[i++];
        if (k <= 6)
            bw.putbits(3, k);
        else
            bw.putbits(k - 3, (1u << (k - 3)) - 2);  // k - 4 one bits and a zero
        if (i == i_special) {
            while (i < 6 && pt_len[i] == 0) ++i;
            bw.putbits(2, static_cast<unsigned>(i - 3));
        }
    }
}

void BlockEncoder::write_c_len() {
    const int n = trimmed_count(c_len, NC);
    bw.putbits(CBIT, static_cast<unsigned>(n));
    int i = 0;
    while (i < n) {
        const int k = c_len[i];
        if (k != 0) {
            ++i;
            write_code_length(k + 2);
            continue;
        }
        const int count = take_zero_run(c_len, i, n);
        if (count <= 2) {
            for (int r = 0; r < count; ++r) write_code_length(0);
        } else if (count <= 18) {
            write_code_length(1);
            bw.putbits(4, static_cast<unsigned>(count - 3));
        } else if (count == 19) {
            write_code_length(0);
            write_code_length(1);
            bw.putbits(4, 15);
        } else {
            write_code_length(2);
            bw.putbits(CBIT, static_cast<unsigned>(count - 20));
        }
    }
}

void BlockEncoder::send_block() {
    const std::uint8_t* data = buf.get();
    tree.notes = notes;
    int root = tree.make_tree(NC, c_freq, c_len, c_code);
    const unsigned size = c_freq[root];
    bw.putbits(16, size);
    if (root >= NC) {
        count_t_freq();
        root = tree.make_tree(NT, t_freq, pt_len, pt_code);
        if (root >= NT) {
            write_pt_len(NT, TBIT, 3);
        } else {
            bw.putbits(TBIT, 0);
            bw.putbits(TBIT, static_cast<unsigned>(root));
        }
        write_c_len();
    } else {
        bw.putbits(TBIT, 0);
        bw.putbits(TBIT, 0);
        bw.putbits(CBIT, 0);
        bw.putbits(CBIT, static_cast<unsigned>(root));
    }
    root = tree.make_tree(np, p_freq, pt_len, pt_code);
    if (root >= np) {
        write_pt_len(np, pbit, -1);
    } else {
        bw.putbits(static_cast<unsigned>(pbit), 0);
        bw.putbits(static_cast<unsigned>(pbit), static_cast<unsigned>(root));
    }

    // The codes: in runs with the bit buffer in locals wherever the writer vouches that the
    // ceiling cannot be reached, one by one with the check after each symbol elsewhere.
    constexpr unsigned SYMBOL_BITS = 16 + 16 + (NPMAX - 2);  // length code, class code, low bits
    unsigned at = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < size;) {
        BitWriter::Run run;
        const std::uint32_t fit = bw.begin_run(run, SYMBOL_BITS);
        if (fit > 0) {
            const unsigned stop = fit < size - i ? i + fit : size;
            for (; i < stop; ++i) {
                if (i % 8 == 0)
                    flags = data[at++];
                else
                    flags <<= 1;
                unsigned c = data[at++];
                if (flags & 0x80) {
                    c += 256;
                    const unsigned p = (static_cast<unsigned>(data[at]) << 8) | data[at + 1];
                    at += 2;
                    BitWriter::put_run(run, c_len[c], c_code[c] >> (16 - c_len[c]));
                    // The class code and the class's low bits (the top bit implied) as one field.
                    const unsigned j = static_cast<unsigned>(position_class(p));
                    const unsigned low = j > 1 ? j - 1 : 0;
                    BitWriter::put_run(run, pt_len[j] + low,
                                       static_cast<std::uint32_t>(pt_code[j] >> (16 - pt_len[j])) << low |
                                           (p & ((1u << low) - 1)));
                } else {
                    BitWriter::put_run(run, c_len[c], c_code[c] >> (16 - c_len[c]));
                }
            }
            bw.end_run(run);
            continue;
        }
        if (i % 8 == 0)
            flags = data[at++];
        else
            flags <<= 1;
        if (flags & 0x80) {
            encode_c(data[at++] + 256u);
            const unsigned p = (static_cast<unsigned>(data[at]) << 8) | data[at + 1];
            at += 2;
            encode_p(p);
        } else {
            encode_c(data[at++]);
        }
        ++i;
        if (bw.unpackable) return;
    }
    for (int i = 0; i < NC; ++i) c_freq[i] = 0;
    for (int i = 0; i < np; ++i) p_freq[i] = 0;
}

}  // namespace kiv
