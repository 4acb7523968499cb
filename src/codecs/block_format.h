// The block format of the static-Huffman methods ("-kv4-" to "-kv6-"): its alphabets and field
// widths, shared by the block decoder and encoder and by the table and tree builders, so that
// the two directions cannot drift apart.
#pragma once

namespace kiv {

constexpr int NC = 510;    // literal/length symbols: 256 literals, matches of 3 to 256 bytes
constexpr int NT = 19;     // code-length symbols: three kinds of zero run, lengths 1 to 16
constexpr int NPMAX = 16;  // position classes at most (a 32768-byte window)
constexpr int NPT = 128;   // room of the arrays that hold the code-length code, then the position code
constexpr int CBIT = 9;    // count field of the literal/length lengths
constexpr int TBIT = 5;    // count field of the code-length code

// The position code of a window of 2^dicbit bytes: np classes, sent with a pbit-bit count field.
struct PositionCode {
    int np;
    int pbit;
};
constexpr PositionCode position_code(unsigned dicbit) {
    return dicbit <= 13 ? PositionCode{14, 4} : PositionCode{16, 5};
}

static_assert(position_code(16).np == NPMAX && NT <= NPT && NPMAX <= NPT);
static_assert(NC < (1 << CBIT) && NT < (1 << TBIT) && NPMAX < (1 << position_code(16).pbit));

}  // namespace kiv
