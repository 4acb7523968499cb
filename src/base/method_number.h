// A member's method number: the position of its tag in the format's tag list and of its row in
// the method table.  It lives this low because the run settings name the method to write.
#pragma once

namespace kiv {

enum MethodNumber : int {
    KV0 = 0, KV1, KV2, KV3, KV4, KV5, KV6, LZS, LZ5, LZ4, KVD,
};

}  // namespace kiv
