/*
 * Runs queued tasks on worker threads, with one mutex guarding the queue, its counters and each
 * task's state. submit() places a task, loop() takes tasks from the front, and run() executes one
 * with the mutex released and then stores its result. The waiting calls sleep until that result is
 * in, and one form runs tasks handed over ahead in the meantime. The queue stays in three
 * stretches, first, ahead and ordinary, whose borders are the counts first_ and ahead_.
 */
#include "pipeline/work_pool.h"

#include <algorithm>
#include <csignal>
#include <new>
#include <pthread.h>

#include "base/diagnostics.h"

namespace kiv {

WorkPool::WorkPool(unsigned threads, Start start) : start_(start), most_(threads) {
    try {
        // A thread started is never dropped by a reallocation.
        threads_.reserve(most_);
        // Sized once for every possible worker, so loop() can index it while later threads are
        // still being added.
        leaving_.assign(most_, 0);
    } catch (const std::bad_alloc&) {
        most_ = 0;
        return;
    }
    if (start_ == Start::now)
        while (threads_.size() < most_) start_thread();
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (Task* t : queue_) t->state_ = Task::State::dropped;
        queue_.clear();
        ahead_ = first_ = 0;
    }
    work_ready_.notify_all();
    task_done_.notify_all();
    // Joined without the mutex, since a worker must take it again to finish run() and to see
    // stopping_.
    for (std::thread& t : threads_) t.join();
}

unsigned WorkPool::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
}

// One thread more, with the interrupt signals held back; none to be had: no more tries.
void WorkPool::start_thread() {
    const sigset_t held = interrupt_signals();
    sigset_t saved;
    // A new thread inherits its creator's signal mask, so the signals are blocked before the
    // thread exists and the caller's mask is restored afterwards.
    pthread_sigmask(SIG_BLOCK, &held, &saved);
    try {
        const auto worker = static_cast<unsigned>(threads_.size());
        threads_.emplace_back([this, worker] { loop(worker); });
    } catch (const std::exception&) {  // std::system_error, std::bad_alloc
        std::lock_guard<std::mutex> lock(mutex_);
        // Lowering the limit to the threads that exist ends the constructor's loop and stops
        // submit() from growing the pool again.
        most_ = static_cast<unsigned>(threads_.size());
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void WorkPool::submit(Task& task, bool ahead, bool first) {
    first = first && ahead;
    bool grow = false, waiters = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task.error_ = nullptr;
        if (stopping_) {
            task.state_ = Task::State::dropped;
            return;
        }
        if (ahead) {
            // With first_ 1 and ahead_ 3, a first task goes in at index 1 and a merely ahead one
            // at index 3. The counts change only after the insertion, so one that throws leaves
            // them matching the queue.
            queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(first ? first_ : ahead_), &task);
            ++ahead_;
            if (first) ++first_;
        } else {
            queue_.push_back(&task);
        }
        task.state_ = Task::State::queued;
        task.ahead_ = ahead;
        task.first_ = first;
        // A thread more only when no idle one is left for this task: a few tasks start a few
        // threads, not as many as may be.
        grow = start_ == Start::on_demand && queue_.size() > idle_ && threads_.size() < most_;
        waiters = ahead && waiters_ > 0;
    }
    work_ready_.notify_one();
    if (waiters) task_done_.notify_all();  // a waiter may take it on
    if (grow) start_thread();
}

bool WorkPool::withdraw(Task& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (task.state_ != Task::State::queued) return false;
    const auto it = std::find(queue_.begin(), queue_.end(), &task);
    // The flags stored by submit() tell which stretches the task sits in, so the borders move with
    // its removal.
    if (task.ahead_) --ahead_;
    if (task.first_) --first_;
    queue_.erase(it);
    task.state_ = Task::State::idle;
    return true;
}

// With the lock held on entry and on return; it is released while the task works.
void WorkPool::run(Task& task, unsigned worker, std::unique_lock<std::mutex>& lock) {
    task.state_ = Task::State::running;
    lock.unlock();
    std::exception_ptr error;
    try {
        task.work(worker);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    task.error_ = error;
    task.state_ = Task::State::ran;
    task_done_.notify_all();
}

void WorkPool::loop(unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!leaving_[worker]) {
        // A woken thread counts as idle until it holds the mutex again, and its task stays queued
        // as long, so submit() compares matching numbers.
        ++idle_;
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        // Tested before the queue is read, because the destructor has emptied it.
        if (stopping_) return;
        Task* task = queue_.front();
        queue_.pop_front();
        if (ahead_ > 0) --ahead_;
        if (first_ > 0) --first_;
        run(*task, worker, lock);
    }
}

void WorkPool::leave(unsigned worker) { leaving_[worker] = 1; }

bool WorkPool::outcome(Task& task) {
    if (task.state_ != Task::State::ran) return false;
    if (task.error_) {
        // Moved out before throwing, so a second wait() on the same task returns true.
        std::exception_ptr error = std::move(task.error_);
        task.error_ = nullptr;
        std::rethrow_exception(error);
    }
    return true;
}

bool WorkPool::wait(Task& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_done_.wait(lock, [&] { return task.state_ != Task::State::queued && task.state_ != Task::State::running; });
    return outcome(task);
}

bool WorkPool::wait(Task& task, unsigned worker, const std::function<bool(const Task&)>& take) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    while (task.state_ == Task::State::queued || task.state_ == Task::State::running) {
        // Worked out anew each turn, since run() releases the mutex and the queue may change
        // meanwhile.
        const auto end = queue_.begin() + static_cast<std::ptrdiff_t>(ahead_);
        const auto it = std::find_if(queue_.begin(), end, [&](const Task* t) { return take(*t); });
        if (it != end) {
            Task* t = *it;
            if (t->first_) --first_;
            queue_.erase(it);
            --ahead_;
            run(*t, worker, lock);
            continue;
        }
        task_done_.wait(lock);
    }
    --waiters_;
    return outcome(task);
}

bool WorkPool::finished(const Task& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    return task.state_ == Task::State::ran || task.state_ == Task::State::dropped;
}

}  // namespace kiv
