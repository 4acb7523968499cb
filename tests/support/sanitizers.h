// Whether kiv (built with the tests) runs under a sanitizer's runtime, whose shadow memory and
// own system calls do not fit some limits and faults that a test would set.
#pragma once

namespace kiv::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool instrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool instrumented = true;
#else
constexpr bool instrumented = false;
#endif
#else
constexpr bool instrumented = false;
#endif

}  // namespace kiv::test
