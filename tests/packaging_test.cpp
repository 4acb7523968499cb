// Installing and packaging from the build tree: what `cmake --install` puts where, and what the
// tarball and the Debian package hold and declare.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

namespace kiv {
namespace {

using test::read_file;
using test::TempDir;

// Drives the real cmake, cpack and dpkg-deb programs through the shell against the finished build
// tree, and unpacks each result into a temporary directory. The version and the tool paths come
// from the build's CMake cache, so they match the configuration under test. All three tests end in
// the same tree check, which compares the file list and the documents with the sources and runs
// the unpacked program. The build tree must already be configured and built.
const std::string source_dir = KIV_SOURCE_DIR;

// Cuts the last path component from the program's path: "/b/kiv" gives "/b".
std::string build_dir() {
    std::string dir = KIV_BINARY;
    return dir.erase(dir.rfind('/'));
}

// One entry of the build's CMakeCache.txt ("KEY:TYPE=value").
std::string cached(const std::string& key_and_type) {
    std::istringstream in(read_file(build_dir() + "/CMakeCache.txt"));
    // The "=" is part of the match, so a key that is merely the beginning of a longer one is not
    // taken for it. A missing key gives an empty string.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key_and_type + "=", 0) == 0) return line.substr(key_and_type.size() + 1);
    return "";
}

std::string version() { return cached("CMAKE_PROJECT_VERSION:STATIC"); }

struct Shell {
    int status;
    std::string out;  // standard output; standard error is kept apart for the failure message
    std::string err;
};

// The directory and the error file stand in single quotes, so neither path may contain one. The
// scratch directory lives until the return, after its error file has been read. A status of -1
// means that the pipe could not be opened or the shell did not exit normally.
Shell shell(const std::string& command, const std::string& cwd) {
    TempDir scratch;
    const std::string err_file = scratch / "err";
    Shell r{-1, "", ""};
    std::FILE* p = ::popen(("cd '" + cwd + "' && " + command + " 2>'" + err_file + "'").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    // Output is drained to its end before pclose, as a child with more to write than the pipe
    // holds would otherwise not finish.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
    const int w = ::pclose(p);
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.err = read_file(err_file);
    return r;
}

// Order and repeats are lost and empty lines dropped, so listings compare equal however the tool
// sorted them.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> set;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) set.insert(line);
    return set;
}

// Whether an ELF program asks for a dynamic loader (a PT_INTERP program header).
bool is_dynamic(const std::string& elf) {
    // 64 bytes is the size of a 64-bit ELF header, so the fixed offsets read below lie inside the
    // string. The literal is split because "\x7fE" would be read as one longer hex escape.
    if (elf.size() < 64 || elf.compare(0, 4, "\x7f" "ELF") != 0 || elf[4] != 2) return true;  // not 64-bit ELF: assume so
    std::uint64_t phoff;
    std::uint16_t phentsize, phnum;
    std::memcpy(&phoff, elf.data() + 0x20, 8);
    std::memcpy(&phentsize, elf.data() + 0x36, 2);
    std::memcpy(&phnum, elf.data() + 0x38, 2);
    for (std::uint16_t i = 0; i < phnum; ++i) {
        std::uint32_t type;
        // The type is the first field of a program header: with a table at 64 and entries of 56
        // bytes, entry 2 has its type at 176.
        const std::size_t at = phoff + static_cast<std::size_t>(i) * phentsize;
        // A table that runs past the end counts as dynamic, like a file that is not 64-bit ELF.
        if (at + 4 > elf.size()) return true;
        std::memcpy(&type, elf.data() + at, 4);
        if (type == 3) return true;  // PT_INTERP
    }
    return false;
}

// The files below a prefix, as paths relative to it.
std::set<std::string> files_below(const std::string& prefix) {
    // find prints "./bin/kiv" and sed makes it "bin/kiv"; directories and symbolic links are not
    // listed.
    return lines(shell("find . -type f | sed 's|^\\./||'", prefix).out);
}

// The program, its manual page, the README and the licence, relative to the prefix.
const std::set<std::string> installed = {"bin/kiv", "share/man/man1/kiv.1", "share/doc/kiv/README.md",
                                         "share/doc/kiv/LICENSE"};

void expect_installed_tree(const std::string& prefix) {
    // Equality of the sets fails on a surplus file as well as on a missing one.
    EXPECT_EQ(files_below(prefix), installed);
    EXPECT_EQ(read_file(prefix + "/share/man/man1/kiv.1"), read_file(source_dir + "/doc/kiv.1"));
    EXPECT_EQ(read_file(prefix + "/share/doc/kiv/README.md"), read_file(source_dir + "/README.md"));
    EXPECT_EQ(read_file(prefix + "/share/doc/kiv/LICENSE"), read_file(source_dir + "/LICENSE"));
    struct stat st;
    ASSERT_EQ(::stat((prefix + "/bin/kiv").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // The installed copy (stripped in the packages) still runs.
    const Shell r = shell("'" + prefix + "/bin/kiv' --version", prefix);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kiv " + version() + "\n");
}

TEST(Packaging, InstallPutsTheFourFilesInTheirPlaces) {
    TempDir prefix;
    // The explicit prefix keeps the installation inside the temporary directory, whatever prefix
    // the build was configured with.
    const Shell r = shell("'" + cached("CMAKE_COMMAND:INTERNAL") + "' --install . --prefix '" + prefix.path() + "'",
                          build_dir());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_installed_tree(prefix.path());
}

TEST(Packaging, TheTarballHoldsTheInstallTreeUnderItsVersionedName) {
    TempDir out;
    const Shell made = shell("'" + cached("CMAKE_CPACK_COMMAND:INTERNAL") + "' -G TGZ -B '" + out.path() + "'", build_dir());
    ASSERT_EQ(made.status, 0) << made.err << made.out;
    // One name serves twice, for the archive file and for its top directory: version 1.2.0 would
    // give "kiv-1.2.0-Linux".
    const std::string top = "kiv-" + version() + "-Linux";
    const std::string tarball = out / (top + ".tar.gz");
    ASSERT_EQ(::access(tarball.c_str(), R_OK), 0) << made.out;
    TempDir unpacked;
    const Shell r = shell("tar xzf '" + tarball + "'", unpacked.path());
    ASSERT_EQ(r.status, 0) << r.err;
    expect_installed_tree(unpacked / top);
}

TEST(Packaging, TheDebianPackageDeclaresVersionLicenceAndDependencies) {
    if (shell("command -v dpkg-deb", "/").status != 0) GTEST_SKIP() << "dpkg-deb is not installed: no Debian package to read";
    TempDir out;
    const Shell made = shell("'" + cached("CMAKE_CPACK_COMMAND:INTERNAL") + "' -G DEB -B '" + out.path() + "'", build_dir());
    ASSERT_EQ(made.status, 0) << made.err << made.out;
    const Shell found = shell("ls *.deb", out.path());
    // Exactly one package must be there, which also makes taking the first element below valid.
    ASSERT_EQ(lines(found.out).size(), 1u) << found.out;
    const std::string deb = out / *lines(found.out).begin();
    auto field = [&](const std::string& name) { return shell("dpkg-deb -f '" + deb + "' " + name, "/").out; };
    EXPECT_EQ(field("Package"), "kiv\n");
    EXPECT_EQ(field("Version"), version() + "\n");
    const std::string description = field("Description");
    EXPECT_EQ(description.substr(0, description.find('\n')), "command-line archiver for .kvz archives");
    EXPECT_NE(description.find("Licence: MIT"), std::string::npos) << description;
    // A static program depends on nothing (no Depends field); otherwise on the C library.
    const std::string control = shell("dpkg-deb -f '" + deb + "'", "/").out;
    // The build tree's program decides which rule applies. For a static one the whole control text
    // is searched, since the field must be absent rather than empty.
    if (is_dynamic(read_file(KIV_BINARY)))
        EXPECT_NE(field("Depends").find("libc6"), std::string::npos) << control;
    else
        EXPECT_EQ(control.find("Depends:"), std::string::npos) << control;

    TempDir root;
    const Shell x = shell("dpkg-deb -x '" + deb + "' .", root.path());
    ASSERT_EQ(x.status, 0) << x.err;
    expect_installed_tree(root / "usr");
    // The tree under usr was just found to hold exactly the installed set, so an equal count from
    // the root leaves no room for another file.
    EXPECT_EQ(files_below(root.path()).size(), installed.size());  // nothing outside /usr
}

}  // namespace
}  // namespace kiv
