// The running CRC and the text converter.
//
// Input side (fread_txt), local file -> archive form: LF becomes CR LF; under euc_mode an EUC
// pair becomes its Shift-JIS pair and 0x8E X (half-width katakana) becomes X | 0x80.  A byte
// already produced but not yet handed out waits in getc_euc_cache between calls and goes out
// as it is: the LF after an inserted CR, the second byte of a converted pair, and the byte
// read as a possible second byte that does not pair (the stray first byte goes out unchanged
// before it).  So archives written with euc_mode hold exactly these bytes, whatever the input.
//
// Output side (fwrite_txt), archive form -> local file: CR and 0x1A are dropped; under euc_mode
// putc_euc turns Shift-JIS pairs back into EUC and X in 0xA0..0xDF into 0x8E X.
#include "stream/crcio.h"

#include <cerrno>

#include "format/crc16.h"

namespace kiv {

namespace {
constexpr int LF = 0x0A, CR = 0x0D, EOF_CHAR = 0x1A;
bool is_euc_byte(int c) { return c >= 0xA1 && c <= 0xFE; }
}  // namespace

void CrcIo::count(std::size_t n) {
    if (progress) {
        progress->reading_size += static_cast<std::int64_t>(n);
        progress->put_indicator(progress->reading_size);
    }
}

std::uint16_t CrcIo::calccrc(const std::uint8_t* p, std::size_t n) {
    count(n);
    crc = crc16_update(crc, p, n);
    return crc;
}

std::size_t CrcIo::fread_crc(std::uint8_t* buf, std::size_t n, ByteSource& in) {
    std::size_t got;
    if (text_mode) {
        got = fread_txt(buf, n, in);
    } else {
        // A failed read ends the run in there, before calccrc, whose progress line may change errno.
        got = input_ended ? 0 : in.read({buf, n});
        if (got < n) input_ended = true;
        bytes_in += static_cast<std::int64_t>(got);
    }
    calccrc(buf, got);
    return got;
}

void CrcIo::fwrite_crc(const std::uint8_t* buf, std::size_t n, ByteSink* out) {
    calccrc(buf, n);
    write_out(buf, n, out);
}

void CrcIo::fwrite_counted(const std::uint8_t* buf, std::size_t n, ByteSink* out) {
    count(n);
    write_out(buf, n, out);
}

void CrcIo::write_out(const std::uint8_t* buf, std::size_t n, ByteSink* out) {
    if (verify_mode || out == nullptr) return;
    if (!text_mode) {
        out->write({buf, n});
        return;
    }
    // The failed call's reason goes with the sink's name; a stream may fail without one.
    errno = 0;
    if (!fwrite_txt(buf, n, *out)) out->fail();
}

std::size_t CrcIo::fread_txt(std::uint8_t* buf, std::size_t n, ByteSource& in) {
    std::size_t i = 0;
    while (i < n) {
        if (getc_euc_cache >= 0) {
            buf[i++] = static_cast<std::uint8_t>(getc_euc_cache);
            getc_euc_cache = -1;
            continue;
        }
        if (input_ended) break;
        const int c = in.get();
        if (c < 0) {
            input_ended = true;
            break;
        }
        ++bytes_in;
        if (c == LF) {
            buf[i++] = CR;
            getc_euc_cache = LF;
            if (origsize) ++*origsize;
            continue;
        }
        if (euc_mode && (c == 0x8E || is_euc_byte(c))) {
            const int c2 = in.get();
            if (c2 < 0) {
                buf[i++] = static_cast<std::uint8_t>(c);
                input_ended = true;
                break;
            }
            ++bytes_in;
            if (c == 0x8E) {
                if ((c2 >= 0x21 && c2 <= 0x7E) || is_euc_byte(c2)) {
                    buf[i++] = static_cast<std::uint8_t>(c2 | 0x80);
                    continue;
                }
            } else if (is_euc_byte(c2)) {
                int a = c & 0x7F, b = c2 & 0x7F;
                if ((a & 1) == 0) {
                    a -= 1;
                    b += 0x5E;
                }
                b += 0x1F;
                if (b > 0x7E) b += 1;
                int lead = (a >> 1) + 0x71;
                if (lead > 0x9F) lead = (a >> 1) + 0xB1;
                buf[i++] = static_cast<std::uint8_t>(lead);
                getc_euc_cache = b;
                continue;
            }
            // Not a pair: c goes out unchanged and c2 after it as it is, without a second look
            // (an LF there gets no CR, and c2 leads no pair).
            buf[i++] = static_cast<std::uint8_t>(c);
            getc_euc_cache = c2;
            continue;
        }
        buf[i++] = static_cast<std::uint8_t>(c);
    }
    // The source gives no byte for a failed read too: that is no end of the input.
    if (input_ended && in.failed()) in.fail();
    return i;
}

bool CrcIo::fwrite_txt(const std::uint8_t* buf, std::size_t n, ByteSink& out) {
    // Converted a piece at a time; each byte in grows to at most two.
    constexpr std::size_t PIECE = 4096;
    std::uint8_t piece[PIECE + 2];
    std::uint8_t* to = piece;
    for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] == CR || buf[i] == EOF_CHAR) continue;
        to = putc_euc(buf[i], to);
        if (to - piece >= static_cast<std::ptrdiff_t>(PIECE)) {
            if (!out.put({piece, static_cast<std::size_t>(to - piece)})) return false;
            to = piece;
        }
    }
    return to == piece || out.put({piece, static_cast<std::size_t>(to - piece)});
}

std::uint8_t* CrcIo::putc_euc(int c, std::uint8_t* to) {
    if (putc_euc_cache >= 0) {
        int lead = putc_euc_cache, x = c;
        putc_euc_cache = -1;
        if (lead > 0x9F) lead -= 0x40;
        if (x > 0x9E) {
            x -= 0x7E;
            lead = 2 * lead - 0xE0;
        } else {
            if (x > 0x7E) --x;
            x -= 0x1F;
            lead = 2 * lead - 0xE1;
        }
        *to++ = static_cast<std::uint8_t>(lead | 0x80);
        *to++ = static_cast<std::uint8_t>(x | 0x80);
        return to;
    }
    if (euc_mode && c >= 0x81 && c <= 0xFC) {
        if (c >= 0xA0 && c <= 0xDF) {
            *to++ = 0x8E;
            *to++ = static_cast<std::uint8_t>(c);
        } else {
            putc_euc_cache = c;
        }
        return to;
    }
    *to++ = static_cast<std::uint8_t>(c);
    return to;
}

}  // namespace kiv
