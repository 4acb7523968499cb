// A stream that closes itself: every file the library opens is held by one, so that a run ended
// early (a fatal error unwinding to the entry point) leaves no stream open behind it.
#pragma once

#include <cstdio>
#include <memory>

namespace kiv {

struct FileCloser {
    // The standard streams belong to the process, not to the holder.
    void operator()(std::FILE* fp) const {
        if (fp != stdin && fp != stdout && fp != stderr) std::fclose(fp);
    }
};

using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace kiv
