// The decode pool against its command: every member handed to it is finished once, in archive
// order, after what its decode said, at every thread count, also when its file must be made by
// the reading thread or cannot be made; a fatal error in one member comes after everything
// before it and nothing after it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/diagnostics.h"
#include "base/file.h"
#include "base/settings.h"
#include "codecs/methods.h"
#include "format/header.h"
#include "pipeline/decode_pool.h"
#include "pipeline/member_decode.h"
#include "stream/indicator.h"
#include "support/bytes.h"
#include "support/process.h"

namespace kiv {
namespace {

// Stored members of many sizes, one larger than any thread count's byte budget, and one whose
// CRC is wrong: over the size from which a run shares the work.
struct PoolFixture {
    std::string archive;
    std::vector<std::string> data;
    std::vector<std::uint16_t> crcs;  // as the headers hold them
    PoolFixture() {
        for (int i = 0; i < 60; ++i) {
            const std::size_t size = i == 17 ? (20u << 20) : static_cast<std::size_t>(i % 7) * 9000 + 40000;
            std::string bytes(size, '\0');
            for (std::size_t j = 0; j < size; ++j) bytes[j] = static_cast<char>((j * 31 + static_cast<std::size_t>(i)) >> 3);
            test::FixtureMember m;
            m.name = "m" + std::to_string(i);
            m.data = bytes;
            m.crc = test::slow_crc16(bytes) ^ (i == 40 ? 1 : 0);
            archive += test::build_member(m);
            data.push_back(bytes);
            crcs.push_back(m.crc);
        }
        archive += '\0';
    }
};

// A member's file: a stream in memory that says when it is finished; the member named in
// `failing` ends the run there instead.
class MemoryTarget final : public DecodeTarget {
public:
    MemoryTarget(std::string name, std::string& committed, const std::string& failing)
        : name_(std::move(name)), committed_(committed), failing_(failing), fp_(::open_memstream(&buffer_, &size_)) {}
    ~MemoryTarget() override {
        std::fclose(fp_);
        std::free(buffer_);
    }
    // Every fifth member's file cannot be made on a worker (the reading thread makes it), and
    // m31's cannot be made at all.
    Made make(RunContext& run, const char*, bool on_worker) override {
        if (name_ == "m31") {
            errno = 0;
            run.message("Cannot make", name_.c_str());
            return Made::failed;
        }
        const bool here_only = std::stoi(name_.substr(1)) % 5 == 2;
        return on_worker && here_only ? Made::elsewhere : Made::ready;
    }
    std::FILE* stream() const override { return fp_; }
    void finish(RunContext& run) override {
        if (name_ == failing_) run.fatal_error(name_.c_str());
        std::fflush(fp_);
        errno = 0;  // the messages carry no system text
        run.message("Finished", name_.c_str());
    }
    bool commit(RunContext&, const char*) override {
        committed_.assign(buffer_, size_);
        return true;
    }

private:
    std::string name_;
    std::string& committed_;
    const std::string& failing_;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* fp_;
};

struct Outcome {
    std::string stderr_text;
    std::vector<std::string> finished;  // names, in the order finish_member saw them
    std::vector<std::string> files;     // what each finished member's file held
    bool ended = false;
};

class Steps final : public DecodeSteps {
public:
    Steps(RunContext& run, Outcome& outcome) : run_(run), outcome_(outcome) {}
    void finish_member(DecodeJob& job, std::uint16_t crc) override {
        job.target->commit(run_, job.path.c_str());
        outcome_.finished.push_back(job.path);
        outcome_.files.push_back(committed);
        errno = 0;
        if (crc != job.header.data_crc) run_.message("CRC differs", job.path.c_str());
    }
    std::string committed;  // what the last commit took

private:
    RunContext& run_;
    Outcome& outcome_;
};

Outcome run_pool(const std::string& archive_path, off_t size, const char* threads, const std::string& failing) {
    ::setenv("KIV_THREADS", threads, 1);
    RunSettings settings;
    settings.quiet = true;
    RunContext run;
    Indicator indicator(run, stdout, true);
    MemberDecoder decoder(run, indicator, TextOptions{false, false}, false);
    Outcome outcome;
    Steps steps(run, outcome);
    std::FILE* const saved_err = std::tmpfile();
    const int err_fd = ::dup(STDERR_FILENO);
    std::fflush(stderr);
    ::dup2(::fileno(saved_err), STDERR_FILENO);
    {
        const File afp(std::fopen(archive_path.c_str(), "rb"));
        DecodePool pool(run, settings, decoder, indicator, steps);
        pool.start(afp.get(), archive_path.c_str(), size, true, false);
        try {
            MemberHeader header;
            for (;;) {
                pool.begin_member();
                if (read_header(run, afp.get(), header) != HeaderRead::member) {
                    pool.end_member();
                    break;
                }
                std::int64_t taken = 0;
                DecodeJob job{header, find_method(header.method_tag), header.member_name, nullptr};
                job.target = std::make_unique<MemoryTarget>(job.path, steps.committed, failing);
                pool.decode(afp.get(), std::move(job), taken);
                ::fseeko(afp.get(), static_cast<off_t>(header.packed_size - taken), SEEK_CUR);
                pool.end_member();
            }
            pool.finish_all();
        } catch (const RunEnded&) {
            try {
                pool.fail_member(std::current_exception());
            } catch (const RunEnded&) {
            }
            outcome.ended = true;
        }
        pool.stop();
    }
    std::fflush(stderr);
    ::dup2(err_fd, STDERR_FILENO);
    ::close(err_fd);
    std::rewind(saved_err);
    for (int c; (c = std::fgetc(saved_err)) != EOF;) outcome.stderr_text += static_cast<char>(c);
    std::fclose(saved_err);
    ::unsetenv("KIV_THREADS");
    return outcome;
}

TEST(DecodePool, EveryThreadCountFinishesEachMemberOnceInArchiveOrder) {
    const PoolFixture fixture;
    const test::TempDir dir;  // its own: runs of this test side by side must not share the archive
    const std::string path = dir / "decode_pool.kiv";
    {
        const File out(std::fopen(path.c_str(), "wb"));
        std::fwrite(fixture.archive.data(), 1, fixture.archive.size(), out.get());
    }
    const off_t size = static_cast<off_t>(fixture.archive.size());
    std::string expected;
    std::vector<std::string> names;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < fixture.data.size(); ++i) {
        if (i == 31) {
            expected += "Kiv: Cannot make m31\n";
            continue;
        }
        names.push_back("m" + std::to_string(i));
        files.push_back(fixture.data[i]);
        expected += "Kiv: Finished " + names.back() + "\n";
        if (i == 40) expected += "Kiv: CRC differs " + names.back() + "\n";
    }
    const Outcome one = run_pool(path, size, "1", "");
    EXPECT_EQ(one.stderr_text, expected);
    EXPECT_EQ(one.finished, names);
    EXPECT_EQ(one.files, files);
    EXPECT_FALSE(one.ended);
    for (const char* threads : {"2", "4", "16"}) {
        SCOPED_TRACE(threads);
        const Outcome many = run_pool(path, size, threads, "");
        EXPECT_EQ(many.stderr_text, one.stderr_text);
        EXPECT_EQ(many.finished, one.finished);
        EXPECT_EQ(many.files, files);
    }

    // A member that ends the run: the ones before it are finished and shown, none after it.
    const std::string fail_at = "m23";
    std::string before;
    for (int i = 0; i < 23; ++i) before += "Kiv: Finished m" + std::to_string(i) + "\n";
    for (const char* threads : {"1", "2", "4", "16"}) {
        SCOPED_TRACE(threads);
        const Outcome ended = run_pool(path, size, threads, fail_at);
        EXPECT_TRUE(ended.ended);
        EXPECT_EQ(ended.stderr_text, before + "Kiv: Fatal error: m23\n");
        EXPECT_EQ(ended.finished, std::vector<std::string>(names.begin(), names.begin() + 23));
    }
}

}  // namespace
}  // namespace kiv
