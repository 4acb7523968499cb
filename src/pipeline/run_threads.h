// How many threads a run may decode or encode members on.
#pragma once

namespace kiv {

// KIV_THREADS when it holds a positive number (1: everything on one thread), else the cores
// this process may run on.
int run_threads();

}  // namespace kiv
