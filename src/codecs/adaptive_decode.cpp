// Member start of the adaptive Huffman decoders ("-kv1-", "-kv2-") and their method-table
// entries; the per-symbol work is inline in adaptive_decode.h.
//
// Algorithm.  "-kv1-" reads each symbol through the adaptive character tree of 314 symbols
// (literals and matches of 3 to 60 bytes), and after a match symbol its position in the
// ready-made position code: the code of the position divided by 64, then the 6 low bits.
// "-kv2-" has 286 character symbols, the last of them an escape followed by 8 plain bits
// (matches of 33 to 287 bytes), and reads the position code through a second adaptive tree
// that gains one leaf per 64 bytes of output up to 8192.  Both trees are counted after every
// symbol exactly as the writer counted them, so they stay in step (adaptive.cpp).
#include "codecs/adaptive_decode.h"

#include <memory>

namespace kiv {

std::unique_ptr<DecoderSet> make_fix_adaptive_decoder(BitReader& reader) { return std::make_unique<FixAdaptiveDecoder>(reader); }
void run_fix_adaptive_decoder(SlideDecoder& slide, DecoderSet& coder) {
    slide.decode_symbols(static_cast<FixAdaptiveDecoder&>(coder));
}

std::unique_ptr<DecoderSet> make_adaptive_decoder(BitReader& reader) { return std::make_unique<AdaptiveDecoder>(reader); }
void run_adaptive_decoder(SlideDecoder& slide, DecoderSet& coder) { slide.decode_symbols(static_cast<AdaptiveDecoder&>(coder)); }

void FixAdaptiveDecoder::decode_start(SlideDecoder& slide) {
    br.init_getbits(slide.in, slide.compsize);
    tree.start_c_dyn(AdaptiveHuffman::N_CHAR, 60);
    pos.use_ready_made(0, FIX_POSITION_CODES);
}

void AdaptiveDecoder::decode_start(SlideDecoder& slide) {
    slide_ = &slide;
    br.init_getbits(slide.in, slide.compsize);
    tree.start_c_dyn(286, 256);
    tree.start_p_dyn(slide.dicbit);
}

}  // namespace kiv
