// Threads that run tasks handed over by one thread, for work done ahead of the thread that shows
// and writes it.
//
// Threads are a help, never a need: a thread that cannot be started (memory, the process's
// limit) is no error, and the pool runs with those that were; with none at all the caller does
// the work itself (a task that no thread has begun can be taken back, or run by whoever waits
// for it).  The threads hold the interrupt signals back, so that their handler runs on the
// caller's thread.
//
// A task belongs to the submitter until submit(), to the pool until it has run (or was dropped),
// and to the submitter again once wait() has returned; the hand-over goes through the pool's
// mutex, so whatever a task wrote is seen by the thread that waited for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv {

class WorkPool {
public:
    class Task {
    public:
        virtual ~Task() = default;
        // The work, on the pool's thread number `worker` (below threads()), or on a thread that
        // waits for another task and takes this one on meanwhile (the number that one gave).
        // What it throws is carried back to wait().
        virtual void work(unsigned worker) = 0;

    private:
        friend class WorkPool;
        enum class State : unsigned char { idle, queued, running, ran, dropped };
        State state_ = State::idle;
        bool ahead_ = false;
        bool first_ = false;
        std::exception_ptr error_;
    };

    // now: every thread started by the constructor; on_demand: one more at a submit() that
    // finds no idle thread for the task, up to `threads`.
    enum class Start { now, on_demand };
    explicit WorkPool(unsigned threads, Start start = Start::now);
    // Drops the tasks no thread has begun, lets the running ones end, joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Threads running (with on_demand, those that a submit may still start count too, until
    // one fails to start): fewer than asked for, none even, when the system gave no more.
    unsigned threads() const;
    // Queues the task behind those queued before it; `ahead`: before every task not handed
    // over ahead (work that a running task waits for); `first` (with ahead): before those too,
    // behind the others handed over first (work it waits for soonest).  Thrown std::bad_alloc
    // leaves it idle.
    void submit(Task& task, bool ahead = false, bool first = false);
    // Takes back a task that no thread has begun: true when it was queued; it is idle again.
    bool withdraw(Task& task);
    // Until the task has run: true then (what it threw is thrown here, once), false when it was
    // never submitted or was dropped at the pool's end without running.
    bool wait(Task& task);
    // The same, and while waiting the calling thread runs, as `worker`, the queued tasks handed
    // over ahead that `take` accepts (the task waited for itself among them, if it accepts it).
    bool wait(Task& task, unsigned worker, const std::function<bool(const Task&)>& take);
    // Whether the task has run (or was dropped), without waiting.
    bool finished(const Task& task);
    // Called from a task's work() on one of the pool's threads: that thread takes no more tasks
    // (it has not what they need); the others go on.
    void leave(unsigned worker);

private:
    void start_thread();
    void loop(unsigned worker);
    void run(Task& task, unsigned worker, std::unique_lock<std::mutex>& lock);
    bool outcome(Task& task);

    const Start start_;
    unsigned most_;  // threads at most
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;  // a task queued, or the end
    std::condition_variable task_done_;   // a task ran, or one was handed over ahead
    std::deque<Task*> queue_;
    std::size_t ahead_ = 0;  // the first tasks of queue_ that were handed over ahead
    std::size_t first_ = 0;  // the first of those, handed over first
    std::size_t idle_ = 0;   // threads waiting for a task
    std::size_t waiters_ = 0;
    bool stopping_ = false;
    std::vector<char> leaving_;         // by worker, written by that worker's own thread
    std::vector<std::thread> threads_;  // touched by the submitting thread alone
};

}  // namespace kiv
