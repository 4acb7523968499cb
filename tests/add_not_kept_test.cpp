// What the member form cannot keep is said when a file is added: special files (an error when
// named, a warning when met in a walk), ids beyond 16 bits, times beyond what the form and
// level hold, and generic members added beside UNIX-form ones.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "support/process.h"
#include "support/rebuild_walk.h"

namespace kiv {
namespace {

using namespace test;

// Makes a special file of the kind; false when the system does not let this user make one.
bool make_special(const std::string& path, char kind) {
    switch (kind) {
    case 'p': return ::mkfifo(path.c_str(), 0600) == 0;
    case 's': {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
        path.copy(addr.sun_path, path.size());
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return bound;
    }
    case 'c': return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    }
    return false;
}

TEST(AddSpecialFiles, NamedAreAnErrorAndMetInAWalkAWarningInBothForms) {
    const struct {
        char kind;
        const char* reason;
    } kinds[] = {
        {'p', "Not a regular file, directory or link (a FIFO)"},
        {'s', "Not a regular file, directory or link (a socket)"},
        {'c', "Not a regular file, directory or link (a character device)"},
    };
    for (const auto& k : kinds) {
        for (const char* command : {"a", "aU"}) {
            SCOPED_TRACE(std::string(command) + " " + k.kind);
            TempDir dir;
            ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
            write_file(dir / "d/f", "kept\n");
            if (!make_special(dir / "d/special", k.kind)) {
                std::printf("no special file of kind %c here: row left out\n", k.kind);
                continue;
            }
            const RunResult named = run_kiv({command, "n.kvz", "d/special", "d/f"}, in_dir(dir.path(), true));
            EXPECT_EQ(named.status, 2);
            EXPECT_EQ(named.err, std::string("Kiv: Error: Cannot archive \"d/special\", ignored: ") + k.reason + "\n");
            EXPECT_EQ(walked_names(read_file(dir / "n.kvz")).size(), 1u);

            const RunResult walked = run_kiv({command, "w.kvz", "d"}, in_dir(dir.path(), true));
            EXPECT_EQ(walked.status, 0);
            EXPECT_EQ(walked.err,
                      std::string("Kiv: Warning: Cannot archive \"d/special\", ignored: ") + k.reason + "\n");
            // The UNIX form keeps the directory as a member of its own.
            EXPECT_EQ(walked_names(read_file(dir / "w.kvz")).size(), std::string(command) == "aU" ? 2u : 1u);
        }
    }
}

}  // namespace
}  // namespace kiv
