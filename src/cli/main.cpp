/*
 * Ends the process with the status that kiv_main returns.
 */
#include <cstdio>
#include <cstdlib>

#include "cli/options.h"

int main(int argc, char** argv) {
    int status = kiv::kiv_main(argc, argv);
    std::exit(status);
}
