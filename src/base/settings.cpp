#include "base/settings.h"

#include "base/diagnostics.h"

namespace kiv {

RunSettings settings;

void init_variable() {
    RunSettings fresh;
    fresh.cmd = settings.cmd;
    fresh.archive_name = std::move(settings.archive_name);
    fresh.cmd_filev = std::move(settings.cmd_filev);
    settings = std::move(fresh);
    reset_cleanup_state();
}

}  // namespace kiv
