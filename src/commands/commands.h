// The commands.  Each runs on settings fixed by the command line and keeps the state of its run
// in an object of its own, so that a process can run any number of them one after another.
#pragma once

#include "base/run_context.h"
#include "base/settings.h"

namespace kiv {

// Each reports to run, the context of the run it belongs to.
void cmd_list(RunContext& run, const RunSettings& settings);
void cmd_extract(RunContext& run, const RunSettings& settings);
void cmd_add(RunContext& run, const RunSettings& settings);
void cmd_delete(RunContext& run, const RunSettings& settings);

}  // namespace kiv
