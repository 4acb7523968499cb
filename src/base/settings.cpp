/*
 * Replaces the whole settings record, lists included, and resets the clean-up registry.
 */
#include "base/settings.h"

#include "base/diagnostics.h"

namespace kiv {

void init_variable(RunSettings& settings) {
    settings = RunSettings{};
    cleanup_registry().reset();
}

}  // namespace kiv
