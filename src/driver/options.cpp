/*
 * Supplies the program's entry function, which returns 0 whatever its arguments.
 */
#include "driver/options.h"

#include "driver/diagnostics.h"

namespace kiv {

int kiv_main(int, char**) { return 0; }

}  // namespace kiv
