// The five-byte tags of the methods, by method number.  The method table's rows carry the same
// tags, and a static_assert beside it keeps the two in step.
#pragma once

#include <array>

#include "base/method_number.h"

namespace kiv {

inline constexpr std::array<const char*, KVD + 1> method_tags = {
    "-kv0-", "-kv1-", "-kv2-", "-kv3-", "-kv4-", "-kv5-", "-kv6-", "-lzs-", "-lz5-", "-lz4-", "-kvd-",
};

// The method a new file member's header names before its data is coded: the run's method for
// stored data and "-kv5-", "-kv1-" for the others.  The coder writes the method it kept in its
// place afterwards.
constexpr MethodNumber provisional_method(MethodNumber run_method) {
    return run_method == KV0 || run_method == KV5 ? run_method : KV1;
}

}  // namespace kiv
