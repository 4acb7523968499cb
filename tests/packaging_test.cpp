// Installing and packaging from the build tree: what `cmake --install` puts where, and what the
// tarball and the Debian package hold and declare (and what lintian says of the package).
#include <cctype>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Whether a table of a 64-bit ELF file (program headers: offset, entry size and count at 0x20,
// 0x36, 0x38; section headers: at 0x28, 0x3a, 0x3c) has an entry whose 32-bit type, at
// `type_at` in the entry, is `type`.  Anything that is not such a file counts as having it.
bool has_entry(const std::string& elf, std::size_t table_at, std::size_t size_at, std::size_t count_at,
               std::size_t type_at, std::uint32_t type) {
    if (elf.size() < 64 || elf.compare(0, 4, "\x7f" "ELF") != 0 || elf[4] != 2) return true;
    std::uint64_t offset;
    std::uint16_t size, count;
    std::memcpy(&offset, elf.data() + table_at, 8);
    std::memcpy(&size, elf.data() + size_at, 2);
    std::memcpy(&count, elf.data() + count_at, 2);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = offset + static_cast<std::size_t>(i) * size + type_at;
        if (at + 4 > elf.size()) return true;
        std::uint32_t t;
        std::memcpy(&t, elf.data() + at, 4);
        if (t == type) return true;
    }
    return false;
}

// Whether an ELF program asks for a dynamic loader (a PT_INTERP program header).
bool is_dynamic(const std::string& elf) { return has_entry(elf, 0x20, 0x36, 0x38, 0, 3); }

// Whether an ELF file still has its symbol table (a section of type SHT_SYMTAB).
bool has_symbols(const std::string& elf) { return has_entry(elf, 0x28, 0x3a, 0x3c, 4, 2); }

// A file compressed as `gzip -9n` does it (no name, no time stamp, the best compression flag):
// its text.
std::string gunzip_9n(const std::string& path) {
    const std::string gz = read_file(path);
    EXPECT_GE(gz.size(), 10u) << path;
    if (gz.size() < 10) return "";
    EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08") << path;
    EXPECT_EQ(gz[3] & 0x08, 0) << path << ": holds a file name";
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << path << ": holds a time stamp";
    EXPECT_EQ(gz[8], 2) << path << ": not compressed at level 9";
    const Shell r = shell("gzip -dc '" + path + "'", "/");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The files below a prefix, as paths relative to it.
std::set<std::string> files_below(const std::string& prefix) {
    // find prints "./bin/kiv" and sed makes it "bin/kiv"; directories and symbolic links are not
    // listed.
    return lines(shell("find . -type f | sed 's|^\\./||'", prefix).out);
}

// What every install tree holds, relative to its prefix: the program, the manual page, the
// README, the copyright file and the changelog; all but the Debian package also the licence.
const std::set<std::string> documents = {"bin/kiv", "share/man/man1/kiv.1.gz", "share/doc/kiv/README.md",
                                         "share/doc/kiv/copyright", "share/doc/kiv/changelog.gz"};

std::set<std::string> with(std::set<std::string> files, const std::string& file) {
    files.insert(file);
    return files;
}

const std::set<std::string> installed = with(documents, "share/doc/kiv/LICENSE");

// The tree's documents and its program (stripped, still running); `program_dynamic`: whether
// the program uses a dynamic loader.
void expect_installed_tree(const std::string& prefix, const std::set<std::string>& files, bool program_dynamic) {
    EXPECT_EQ(files_below(prefix), files);
    EXPECT_EQ(gunzip_9n(prefix + "/share/man/man1/kiv.1.gz"), read_file(source_dir + "/doc/kiv.1"));
    EXPECT_EQ(read_file(prefix + "/share/doc/kiv/README.md"), read_file(source_dir + "/README.md"));
    if (files.count("share/doc/kiv/LICENSE")) {
        EXPECT_EQ(read_file(prefix + "/share/doc/kiv/LICENSE"), read_file(source_dir + "/LICENSE"));
    }
    // The newest entry of the changelog is this version's.
    const std::string changelog = gunzip_9n(prefix + "/share/doc/kiv/changelog.gz");
    EXPECT_EQ(changelog.substr(0, changelog.find('\n')), "kiv (" + version() + ") unstable; urgency=medium");
    // The copyright file in Debian's machine-readable form, with the licence's text, line by line.
    const std::string copyright = read_file(prefix + "/share/doc/kiv/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
        << copyright;
    EXPECT_NE(copyright.find("\nCopyright: 2026-2027 the kiv developers\nLicense: Expat\n"), std::string::npos)
        << copyright;
    std::istringstream licence(read_file(source_dir + "/LICENSE"));
    for (std::string line; std::getline(licence, line);) {
        if (!line.empty() && line.find("Copyright") == std::string::npos && line != "MIT License") {
            EXPECT_NE(copyright.find("\n " + line + "\n"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(copyright.find("\n\n", copyright.find("License:")), std::string::npos) << "an empty line in the licence";

    const std::string program = read_file(prefix + "/bin/kiv");
    EXPECT_EQ(is_dynamic(program), program_dynamic);
    EXPECT_FALSE(has_symbols(program));
    struct stat st;
    ASSERT_EQ(::stat((prefix + "/bin/kiv").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    const Shell r = shell("'" + prefix + "/bin/kiv' --version", prefix);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kiv " + version() + "\n");
}

TEST(Packaging, InstallPutsTheFilesInTheirPlaces) {
    TempDir prefix;
    const Shell r = shell("'" + cached("CMAKE_COMMAND:INTERNAL") + "' --install . --strip --prefix '" + prefix.path() + "'",
                          build_dir());
    ASSERT_EQ(r.status, 0) << r.err;
    // The library and what builds against it come with a plain install (the packages leave them out).
    std::string type = cached("CMAKE_BUILD_TYPE:STRING");
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::set<std::string> files = installed;
    for (const std::string& f : std::initializer_list<std::string>{"include/kiv.h", "lib/libkiv.a", "lib/libkiv.so." + version(), "lib/pkgconfig/kiv.pc",
                                 "lib/pkgconfig/kiv-static.pc", "lib/cmake/kiv/kivConfig.cmake",
                                 "lib/cmake/kiv/kivConfigVersion.cmake", "lib/cmake/kiv/kivTargets.cmake",
                                 "lib/cmake/kiv/kivTargets-" + type + ".cmake", "share/man/man3/kiv.3"})
        files.insert(f);
    expect_installed_tree(prefix.path(), files, is_dynamic(read_file(KIV_BINARY)));
}

TEST(Packaging, TheTarballHoldsTheInstallTreeUnderItsVersionedName) {
    TempDir out;
    const Shell made = shell("'" + cached("CMAKE_CPACK_COMMAND:INTERNAL") + "' -G TGZ -B '" + out.path() + "'", build_dir());
    ASSERT_EQ(made.status, 0) << made.err << made.out;
    const std::string top = "kiv-" + version() + "-Linux";
    const std::string tarball = out / (top + ".tar.gz");
    ASSERT_EQ(::access(tarball.c_str(), R_OK), 0) << made.out;
    TempDir unpacked;
    const Shell r = shell("tar xzf '" + tarball + "'", unpacked.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(shell("ls", unpacked.path()).out), std::set<std::string>{top});
    expect_installed_tree(unpacked / top, installed, is_dynamic(read_file(KIV_BINARY)));
}

// The package's program is linked against the shared C library (whatever the build's kiv is)
// and depends on it alone; lintian finds no error and no warning in the package.
TEST(Packaging, TheDebianPackageDeclaresItselfAndPassesLintian) {
    if (shell("command -v dpkg-deb", "/").status != 0) GTEST_SKIP() << "dpkg-deb is not installed: no Debian package to read";
    TempDir out;
    const Shell made = shell("'" + cached("CMAKE_CPACK_COMMAND:INTERNAL") + "' -G DEB -B '" + out.path() + "'", build_dir());
    ASSERT_EQ(made.status, 0) << made.err << made.out;
    const Shell found = shell("ls *.deb", out.path());
    ASSERT_EQ(lines(found.out).size(), 1u) << found.out;
    const std::string deb = out / *lines(found.out).begin();
    auto field = [&](const std::string& name) { return shell("dpkg-deb -f '" + deb + "' " + name, "/").out; };
    EXPECT_EQ(field("Package"), "kiv\n");
    EXPECT_EQ(field("Version"), version() + "\n");
    EXPECT_EQ(field("Maintainer"), cached("KIV_MAINTAINER:STRING") + "\n");
    const std::string description = field("Description");
    EXPECT_EQ(description.substr(0, description.find('\n')), "command-line archiver for .kvz archives");
    EXPECT_NE(description.find("Licence: MIT"), std::string::npos) << description;
    const std::string depends = field("Depends");
    const bool release = cached("KIV_SANITIZE:STRING") == "OFF" && cached("KIV_FUZZ:BOOL") == "OFF";
    if (release) {
        EXPECT_TRUE(depends.rfind("libc6 (>= ", 0) == 0 && depends.find(',') == std::string::npos) << depends;
    } else {  // a sanitizer's runtime brings the C++ library along
        EXPECT_EQ(depends.rfind("libc6", 0), 0u) << depends;
    }

    TempDir root;
    const Shell x = shell("dpkg-deb -x '" + deb + "' .", root.path());
    ASSERT_EQ(x.status, 0) << x.err;
    const std::set<std::string> packaged = with(documents, "share/lintian/overrides/kiv");
    expect_installed_tree(root / "usr", packaged, true);
    EXPECT_EQ(files_below(root.path()).size(), packaged.size());  // nothing outside /usr

    if (shell("command -v lintian", "/").status != 0) {
        if (std::getenv("CI")) FAIL() << "lintian is not installed";
        GTEST_SKIP() << "lintian is not installed";
    }
    const Shell lint = shell("lintian --fail-on error,warning '" + deb + "'", "/");
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out, "");
}

}  // namespace
}  // namespace kiv
