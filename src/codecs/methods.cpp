// The method table is data (methods.h); these checks tie it to the decoder rows.
#include "codecs/methods.h"

namespace kiv {

static_assert(methods[KV4].dicbit == 12 && methods[KV5].dicbit == 13 && methods[KV6].dicbit == 15);
static_assert(methods[LZS].dicbit == 11 && methods[LZ5].dicbit == 12);
static_assert(methods[KV0].dicbit == 0 && methods[LZ4].dicbit == 0 && methods[KVD].dicbit == 0);

}  // namespace kiv
