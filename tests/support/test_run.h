// The run that a test's direct calls into the library report to: one for the test program, as
// the entry point makes one for each run.  A test that looks at its error flag clears it first.
#pragma once

#include "base/run_context.h"

namespace kiv {

inline RunContext& test_run() {
    static RunContext run;
    return run;
}

}  // namespace kiv
