// Runs and their worker contexts: what each keeps to itself and what a worker shares with its run.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/run_context.h"
#include "pipeline/transcript.h"
#include "support/process.h"

namespace kiv {
namespace {

struct Kept final : MessageRecorder {
    std::vector<std::string> texts;
    int errors = 0;
    void record_message(const std::string& text, bool from_error) override {
        texts.push_back(text);
        errors += from_error ? 1 : 0;
    }
};

// What one run reports: an error, then a read failure that ends it, naming its own archive.
struct Outcome {
    Kept kept;
    bool error_reported = false;
    bool error_reported_after = false;
    int status = -1;
};

void failing_run(const char* archive, Outcome& out) {
    RunContext run;
    run.set_recorder(&out.kept);
    run.reading_name = archive;
    errno = 0;
    run.error("Bad table (5)", "member");
    try {
        errno = EIO;
        run.read_error();
    } catch (const RunEnded& ended) {
        out.status = ended.status;
    }
    out.error_reported = run.error_reported();  // a recorded error counts once it is replayed
    run.count_error();
    out.error_reported_after = run.error_reported();
}

void quiet_run(const char* archive, Outcome& out) {
    RunContext run;
    run.set_recorder(&out.kept);
    run.reading_name = archive;
    errno = 0;
    run.warning("Unknown header (Pomek file ?)", run.reading_name);
    out.error_reported = run.error_reported();
}

TEST(RunContext, RunsOnTwoThreadsKeepTheirNamesFlagsAndMessages) {
    testing::internal::CaptureStderr();
    Outcome a, b;
    std::thread first(failing_run, "a.kvz", std::ref(a));
    std::thread second(quiet_run, "b.kvz", std::ref(b));
    first.join();
    second.join();
    quiet_run("c.kvz", b);  // after the other run has ended with its error
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // every message went to its run's recorder
    EXPECT_EQ(a.kept.texts, (std::vector<std::string>{"Kiv: Error: Bad table (5) member\n",
                                                      "Kiv: Fatal error: a.kvz: Input/output error\n"}));
    EXPECT_EQ(a.status, 1);
    EXPECT_FALSE(a.error_reported);
    EXPECT_TRUE(a.error_reported_after);
    EXPECT_EQ(a.kept.errors, 1);
    EXPECT_EQ(b.kept.texts, (std::vector<std::string>{"Kiv: Warning: Unknown header (Pomek file ?) b.kvz\n",
                                                      "Kiv: Warning: Unknown header (Pomek file ?) c.kvz\n"}));
    EXPECT_FALSE(b.error_reported);
}

TEST(RunContext, WorkerSharesTheRunsFlagsButNotItsNames) {
    RunContext run;
    run.reading_name = "arc.kvz";
    run.writing_name = "out";
    run.commit_archive();
    Transcript transcript;
    std::string names;
    bool committed = false;
    std::thread worker([&] {
        RunContext context(RunContext::Worker{}, run);
        names = std::string(context.reading_name) + "|" + context.writing_name;
        committed = context.archive_committed();
        context.set_recorder(&transcript);
        context.writing_name = "file";
        errno = ENOSPC;
        try {
            context.write_error();
        } catch (const RunEnded&) {
        }
        errno = 0;
        context.error("Cannot extract", "x");
    });
    worker.join();
    EXPECT_EQ(names, "|");
    EXPECT_TRUE(committed);
    EXPECT_STREQ(run.writing_name, "out");
    EXPECT_FALSE(run.error_reported());

    testing::internal::CaptureStderr();
    transcript.replay(run);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Kiv: Fatal error: file: No space left on device\nKiv: Error: Cannot extract x\n");
    EXPECT_TRUE(run.error_reported());
}

// A fatal error of the command line's run removes the rebuild's flagged temporary file; one of a
// run that left the registry (a library's, whose workers share the choice) does not touch it.
TEST(RunContext, OnlyACommandLineRunRemovesTheRegistrysFiles) {
    test::TempDir dir;
    const std::string file = dir / "kvTEMP01";
    for (const bool left : {true, false}) {
        test::write_file(file, "a rebuild's temporary archive");
        CleanupRegistry& registry = cleanup_registry();
        ASSERT_TRUE(copy_name(registry.temporary_name, file.c_str()));
        registry.remove_temporary_at_error = 1;
        RunContext run;
        Kept kept;
        run.set_recorder(&kept);
        if (left) run.leave_cleanup_registry();
        RunContext worker(RunContext::Worker{}, run);
        worker.set_recorder(&kept);
        errno = ENOSPC;
        EXPECT_THROW(worker.fatal_error("x"), RunEnded);
        EXPECT_EQ(::access(file.c_str(), F_OK) == 0, left) << (left ? "library run" : "command-line run");
        registry.reset();
    }
}

}  // namespace
}  // namespace kiv
