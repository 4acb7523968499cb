#pragma once

namespace kiv {

// The whole program: parses the command line, runs one command, returns the exit status.
int kiv_main(int argc, char** argv);

}  // namespace kiv
