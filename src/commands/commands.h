// The commands.  Each runs on settings fixed by the command line and keeps the state of its run
// in an object of its own, so that a process can run any number of them one after another.
#pragma once

#include "base/settings.h"

namespace kiv {

void cmd_list(const RunSettings& settings);
void cmd_extract(const RunSettings& settings);
void cmd_add(const RunSettings& settings);
void cmd_delete(const RunSettings& settings);

}  // namespace kiv
