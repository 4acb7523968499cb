// The decoders of the adaptive Huffman methods: "-kv1-" (adaptive characters, ready-made
// position code) and "-kv2-" (adaptive characters and positions).
#pragma once

#include <cstdint>

#include "codecs/adaptive.h"
#include "codecs/kv3_decode.h"
#include "codecs/slide_decode.h"
#include "stream/bitio.h"

namespace kiv {

// What both methods share: the trees, and the characters read through the character tree.
class AdaptiveCharDecoder : public DecoderSet {
public:
    explicit AdaptiveCharDecoder(BitReader& reader) : br(reader) {}

    // decode_c_dyn: one bit per level from the root down to a leaf, then the leaf is counted.
    std::uint16_t decode_c_dyn() {
        unsigned c = static_cast<unsigned>(~walk(AdaptiveHuffman::ROOT_C));
        tree.update_c(c);
        // The escape of "-kv2-" takes 8 more bits: up to 540, a match of 287 bytes.
        if (c == static_cast<unsigned>(tree.n1)) c += br.getbits(8);
        return static_cast<std::uint16_t>(c);
    }

    BitReader& br;
    AdaptiveHuffman tree;

protected:
    // The leaf's child entry (~symbol) reached from `root`; no bit is read when the root is a
    // leaf.  Every internal node has two children, each numbered above it, so the walk ends
    // within the tree's node count.
    int walk(int root) {
        int c = tree.child[root];
        std::uint32_t bits = br.peek(32);
        unsigned used = 0;
        while (c >= 0) {
            if (used == 32) {  // a code this deep only in principle: take the next 32 bits
                br.fillbuf(32);
                bits = br.peek(32);
                used = 0;
            }
            c = tree.child[c - static_cast<int>((bits >> (31 - used)) & 1)];
            ++used;
        }
        br.fillbuf(used);
        return c;
    }
};

// "-kv1-": {decode_c_dyn, decode_p_kv3, decode_start_fix}.
class FixAdaptiveDecoder final : public AdaptiveCharDecoder {
public:
    explicit FixAdaptiveDecoder(BitReader& reader) : AdaptiveCharDecoder(reader), pos(reader) {}

    // decode_start_fix: bit reader, the character tree, the ready-made position code.
    void decode_start(SlideDecoder& slide) override;
    std::uint16_t decode_c() override { return decode_c_dyn(); }
    std::uint16_t decode_p() override { return pos.decode_p_kv3(); }

    PositionDecoder pos;
};

// "-kv2-": {decode_c_dyn, decode_p_dyn, decode_start_dyn}.
class AdaptiveDecoder final : public AdaptiveCharDecoder {
public:
    explicit AdaptiveDecoder(BitReader& reader) : AdaptiveCharDecoder(reader) {}

    // decode_start_dyn: bit reader, character tree and a one-leaf position tree.
    void decode_start(SlideDecoder& slide) override;
    std::uint16_t decode_c() override { return decode_c_dyn(); }
    std::uint16_t decode_p() override { return decode_p_dyn(); }

    // The position tree first grows to the bytes produced so far; then the position code is
    // read through it and its 6 low bits follow plain.
    std::uint16_t decode_p_dyn() {
        tree.grow_p(slide_->count);
        const unsigned p = static_cast<unsigned>(~walk(AdaptiveHuffman::ROOT_P) - AdaptiveHuffman::N_CHAR);
        tree.update_p(p);
        return static_cast<std::uint16_t>((p << POSITION_LOW_BITS) + br.getbits(POSITION_LOW_BITS));
    }

private:
    SlideDecoder* slide_ = nullptr;  // the member's, for its byte count
};

}  // namespace kiv
