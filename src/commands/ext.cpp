#include "commands/commands.h"

#include "driver/diagnostics.h"

namespace kiv {

// Placeholder until the command lands.
void cmd_extract() { fatal_error("this command is not built yet"); }

}  // namespace kiv
