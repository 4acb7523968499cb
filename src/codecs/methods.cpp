// The method table is data (methods.h); these checks keep its rows consistent.
#include "codecs/methods.h"

#include <string_view>

#include "format/method_tags.h"

namespace kiv {

namespace {

constexpr bool rows_consistent() {
    for (std::size_t i = 0; i < methods.size(); ++i) {
        const MethodRow& row = methods[i];
        if (row.number != static_cast<int>(i)) return false;  // a method number is its row's position
        for (int k = 0; k < 5; ++k)
            if (row.tag[k] == '\0') return false;
        if (row.tag[5] != '\0' || row.tag[0] != '-' || row.tag[4] != '-') return false;
        // A coder needs a window; both pointers of a coder row are set or neither.
        if ((row.decoder.make || row.encoder.maxmatch) && (row.dicbit < 1 || row.dicbit > 16)) return false;
        if (!row.decoder.make != !row.decoder.run || !row.encoder.make != !row.encoder.run) return false;
        if (row.encoder.make && !row.encoder.maxmatch) return false;
        // The header code's tag list names every row's tag.
        if (std::string_view(row.tag) != method_tags[i]) return false;
        // Only rows without data are given back without a decoder; a method with data is
        // written only by an encoder, split only by one that codes in blocks.
        if (row.decodable() != (row.dicbit == 0 || row.decoder.make != nullptr)) return false;
        if (row.writable() && row.dicbit != 0 && !row.encoder.make) return false;
        if (row.splittable() && (!row.writable() || row.encoder.make != block_encoder.make)) return false;
    }
    return true;
}

}  // namespace

static_assert(rows_consistent());
// kiv reads every method it knows.
static_assert([] {
    for (const MethodRow& row : methods)
        if (!is_decodable(row.number)) return false;
    return true;
}());
static_assert(methods.size() == method_tags.size());
// The tag a new member's header first names is one that kiv writes.
static_assert(methods[provisional_method(KV0)].writable() && methods[provisional_method(KV1)].writable() &&
              methods[provisional_method(KV5)].writable() && methods[provisional_method(KV6)].writable());

}  // namespace kiv
