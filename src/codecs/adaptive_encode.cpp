// The "-kv1-" encoder's member start and its method-table entry.
//
// Algorithm.  Each symbol of the match finder (a literal, or a match of 3 to 60 bytes as
// symbols 256 to 313) is sent as the path from the root of the adaptive character tree down to
// its leaf, one bit per level, the root side first, and is then counted in the tree exactly as
// the decoder will count it (adaptive.cpp).  After a match symbol its position follows in the
// ready-made position code of 64 codes: the code of the position divided by 64, then its 6 low
// bits.  Seven zero bits close the member.
#include "codecs/adaptive_encode.h"

#include <memory>
#include <new>

namespace kiv {

std::unique_ptr<EncoderSet> make_fix_adaptive_encoder(BitWriter& writer) {
    return std::unique_ptr<EncoderSet>(new (std::nothrow) FixAdaptiveEncoder(writer));
}

void FixAdaptiveEncoder::encode_start(unsigned) {
    tree.start_c_dyn(AdaptiveHuffman::N_CHAR, 60);
    pos.use_ready_made(0, FIX_POSITION_CODES);
}

}  // namespace kiv
