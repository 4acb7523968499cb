/*
 * Puts the caller's settings and the shared clean-up flags back to their starting values.
 */
#include "base/settings.h"

#include "base/diagnostics.h"

namespace kiv {

void init_variable(RunSettings& settings) {
    settings = RunSettings{};
    reset_cleanup_state();
}

}  // namespace kiv
