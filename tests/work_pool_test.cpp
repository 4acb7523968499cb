// The work pool: every task handed over runs once and is seen done by its waiter, whatever the
// number of threads (none included); tasks handed over ahead go first; a waiter takes on the
// tasks it accepts; a queued task can be taken back; what a task throws comes back to its
// waiter; the tasks left at the pool's end are dropped, not run; and a pool whose threads cannot
// all be started runs with those that did.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pipeline/work_pool.h"
#include "support/faults.h"
#include "support/process.h"
#include "support/sanitizers.h"

namespace kiv {
namespace {

// Notes the worker it ran on and the order it ran in; may throw, may hold until opened.
struct Probe final : WorkPool::Task {
    explicit Probe(std::atomic<int>* order_ = nullptr) : order(order_) {}
    void work(unsigned w) override {
        worker = static_cast<int>(w);
        if (order) position = order->fetch_add(1);
        ++runs;
        if (gate) gate->pass();
        if (throws) throw std::runtime_error("task failed");
    }
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false, reached = false;
        void pass() {
            std::unique_lock<std::mutex> lock(m);
            reached = true;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
        }
        void until_reached() {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return reached; });
        }
        void let_go() {
            std::lock_guard<std::mutex> lock(m);
            open = true;
            cv.notify_all();
        }
    };
    std::atomic<int>* order;
    Gate* gate = nullptr;
    bool throws = false;
    int worker = -1, position = -1;
    std::atomic<int> runs{0};
};

TEST(WorkPool, EveryTaskRunsOnceOnThePoolsThreadsOrIsTakenBack) {
    for (const unsigned threads : {0u, 1u, 4u}) {
        for (const auto start : {WorkPool::Start::now, WorkPool::Start::on_demand}) {
            SCOPED_TRACE(std::to_string(threads) + (start == WorkPool::Start::now ? " now" : " on demand"));
            WorkPool pool(threads, start);
            EXPECT_EQ(pool.threads(), threads);
            std::vector<Probe> tasks(200);
            for (Probe& t : tasks) pool.submit(t);
            for (Probe& t : tasks) {
                // With no thread, the caller takes back what it needs and does it itself.
                if (threads == 0) {
                    ASSERT_TRUE(pool.withdraw(t));
                    EXPECT_FALSE(pool.wait(t));  // idle again: nothing to wait for
                    continue;
                }
                EXPECT_TRUE(pool.wait(t));
                EXPECT_TRUE(pool.finished(t));
                EXPECT_EQ(t.runs.load(), 1);
                EXPECT_GE(t.worker, 0);
                EXPECT_LT(t.worker, static_cast<int>(threads));
            }
        }
    }
}

TEST(WorkPool, ThreadsStartedOnDemandOnlyWhenNoneIsIdle) {
    WorkPool pool(3, WorkPool::Start::on_demand);
    // One task at a time: the one thread started serves them all.
    for (int i = 0; i < 20; ++i) {
        Probe t;
        pool.submit(t);
        ASSERT_TRUE(pool.wait(t));
        EXPECT_EQ(t.worker, 0);
    }
    // A thread that leaves takes no more tasks: the next one starts a thread of its own.
    struct Leaving final : WorkPool::Task {
        WorkPool& pool;
        explicit Leaving(WorkPool& p) : pool(p) {}
        void work(unsigned w) override { pool.leave(w); }
    } leaving(pool);
    pool.submit(leaving);
    ASSERT_TRUE(pool.wait(leaving));
    Probe next;
    pool.submit(next);
    ASSERT_TRUE(pool.wait(next));
    EXPECT_EQ(next.worker, 1);
}

TEST(WorkPool, TasksHandedOverAheadGoFirstAndAQueuedOneCanBeTakenBack) {
    WorkPool pool(1);
    std::atomic<int> order{0};
    Probe::Gate gate;
    Probe blocker;
    blocker.gate = &gate;
    pool.submit(blocker);
    gate.until_reached();  // the one thread is busy: what follows stays queued
    Probe a(&order), b(&order), c(&order), d(&order), running(&order);
    pool.submit(a);
    pool.submit(b, true);
    pool.submit(c);
    pool.submit(d, true);
    EXPECT_FALSE(pool.withdraw(blocker));  // begun
    EXPECT_TRUE(pool.withdraw(c));
    EXPECT_FALSE(pool.withdraw(c));
    EXPECT_FALSE(pool.finished(a));
    gate.let_go();
    for (Probe* t : {&blocker, &a, &b, &d}) EXPECT_TRUE(pool.wait(*t));
    EXPECT_EQ(b.position, 0);
    EXPECT_EQ(d.position, 1);
    EXPECT_EQ(a.position, 2);
    EXPECT_EQ(c.runs.load(), 0);
}

TEST(WorkPool, AWaiterRunsTheQueuedTasksItAcceptsAsItsOwnWorker) {
    WorkPool pool(0);
    Probe brief1, parse, brief2, normal;
    pool.submit(brief1, true);
    pool.submit(parse, true);
    pool.submit(brief2, true);
    pool.submit(normal);
    // Accepts the awaited task and the two "brief" ones; the other ahead task, and the task not
    // handed over ahead, stay queued.
    const auto take = [&](const WorkPool::Task& t) { return &t == &brief2 || &t == &brief1; };
    EXPECT_TRUE(pool.wait(brief2, 7, take));
    EXPECT_EQ(brief1.worker, 7);
    EXPECT_EQ(brief2.worker, 7);
    EXPECT_EQ(parse.runs.load(), 0);
    EXPECT_TRUE(pool.withdraw(parse));
    EXPECT_TRUE(pool.withdraw(normal));
}

TEST(WorkPool, WhatATaskThrowsComesBackToItsWaiterOnce) {
    for (const unsigned threads : {0u, 2u}) {
        WorkPool pool(threads);
        // With no thread, the waiter runs it.
        const auto wait = [&](Probe& t) {
            return threads == 0 ? pool.wait(t, 0, [](const WorkPool::Task&) { return true; }) : pool.wait(t);
        };
        Probe t, next;
        t.throws = true;
        pool.submit(t, true);
        EXPECT_THROW(wait(t), std::runtime_error) << threads;
        EXPECT_TRUE(wait(t)) << threads;
        pool.submit(next, true);  // the pool goes on
        EXPECT_TRUE(wait(next)) << threads;
        EXPECT_EQ(next.runs.load(), 1);
    }
}

// A pool's own thread waits for a task that is still queued when the pool ends: the task is
// dropped, never run, and the wait says so; what is handed over to a pool that ends is dropped.
TEST(WorkPool, TasksQueuedAtTheEndAreDroppedAndTheirWaitersLetGo) {
    struct Waiting final : WorkPool::Task {
        WorkPool* pool = nullptr;
        Probe queued;
        bool ran = true;
        std::promise<void> submitted;
        void work(unsigned w) override {
            pool->submit(queued, true);
            submitted.set_value();
            ran = pool->wait(queued, w, [](const WorkPool::Task&) { return false; });
        }
    } waiting;
    {
        WorkPool pool(1);
        waiting.pool = &pool;
        pool.submit(waiting);
        waiting.submitted.get_future().wait();
    }
    EXPECT_FALSE(waiting.ran);
    EXPECT_EQ(waiting.queued.runs.load(), 0);
}

// Run in a child under the system-call injection below: the pool runs with the threads that
// started, and every task still runs (with none, the caller takes them back and runs them).
TEST(WorkPoolChild, RunsWithTheThreadsThatStarted) {
    const char* expected = std::getenv("WORK_POOL_THREADS");
    if (!expected) GTEST_SKIP() << "run by ThreadsThatCannotStartAreNoError";
    const bool now = std::string(std::getenv("WORK_POOL_START")) == "now";
    WorkPool pool(4, now ? WorkPool::Start::now : WorkPool::Start::on_demand);
    // Held until all are handed over: on demand, each finds no idle thread and asks for one.
    Probe::Gate gate;
    std::vector<Probe> tasks(50);
    for (Probe& t : tasks) {
        t.gate = &gate;
        pool.submit(t);
    }
    gate.let_go();
    for (Probe& t : tasks) {
        if (pool.withdraw(t)) t.work(0);
        else EXPECT_TRUE(pool.wait(t));
        EXPECT_EQ(t.runs.load(), 1);
    }
    EXPECT_EQ(pool.threads(), static_cast<unsigned>(std::atoi(expected)));
}

TEST(WorkPool, ThreadsThatCannotStartAreNoError) {
    if (!test::have_strace()) GTEST_SKIP() << "no strace";
    if (test::instrumented) GTEST_SKIP() << "a sanitizer's runtime starts threads of its own";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    struct Case {
        const char* when;  // the thread starts that fail, from the first ("1+") or the third on
        unsigned threads;
    };
    for (const Case& c : {Case{"1+", 0}, Case{"3+", 2}}) {
        for (const char* start : {"now", "on_demand"}) {
            const test::RunResult r = test::run_shell(
                std::string("WORK_POOL_THREADS=") + std::to_string(c.threads) + " WORK_POOL_START=" + start +
                    " strace -f -o /dev/null -e inject=clone3:error=EAGAIN:when=" + c.when + " " + self +
                    " --gtest_filter=WorkPoolChild.*",
                ".");
            EXPECT_EQ(r.status, 0) << c.when << " " << start << ": " << r.err;
        }
    }
}

}  // namespace
}  // namespace kiv
