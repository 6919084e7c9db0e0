// Work spread over a few threads: file system calls on network shares are round trips, and
// several in flight hide each other's wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// Records in flight at once; more where a disk is a share, where each is a chain of round trips
// and the calls in one folder wait for each other (a folder's entries change one at a time).
inline constexpr unsigned kParallelRecords = 16;
inline constexpr unsigned kParallelRecordsOverNetwork = 32;
// Records whose folders are checked, proven or removed at once: a few calls each, round trips
// over a share.
inline constexpr unsigned kParallelChecks = 64;
// Files of one record in flight at once where either disk is a share (on a local disk they
// only compete for it, one after another).
inline constexpr unsigned kParallelFiles = 4;

// Calls work(i) for every i in [0, count), on up to `threads` threads; returns when all are done.
// `work` must not throw.
template <typename Work> void ForEachInParallel(std::size_t count, unsigned threads, const Work& work)
{
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    std::vector<std::thread> helpers;
    const std::size_t extra = std::min<std::size_t>(threads, count) - (count > 0 ? 1 : 0);
    try {
        for (std::size_t i = 0; i < extra; ++i)
            helpers.emplace_back(worker);
    } catch (const std::system_error&) {
        // No more threads to be had: the ones there are (this one at least) do all the work.
    }
    worker();
    for (std::thread& helper : helpers)
        helper.join();
}

// A few threads that take work in the order it comes: a restore has thousands of records, and a
// thread made and ended for each costs more than the copy of a small one.
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads)
    {
        try {
            for (unsigned i = 0; i < threads; ++i)
                threads_.emplace_back([this] { Serve(); });
        } catch (const std::system_error&) {
            // No more threads to be had: Run does the work itself when there are none.
        }
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Does what is queued, then lets the threads go.
    ~WorkerPool()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }

    // Queues `work`, which must not throw; with no thread to take it, does it here and now.
    template <typename Work> auto Run(Work work) -> std::future<decltype(work())>
    {
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto done = task->get_future();
        if (threads_.empty()) {
            (*task)();
            return done;
        }
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back([task] { (*task)(); });
        }
        ready_.notify_one();
        return done;
    }

    // Calls work(i) for every i in [0, count), on this thread and up to `width` - 1 of the pool's;
    // returns when all are done. `work` must not throw, nor wait for the pool: then a helper
    // queued behind others' work only comes late, to find nothing left.
    template <typename Work> void ForEach(std::size_t count, unsigned width, const Work& work)
    {
        auto next = std::make_shared<std::atomic<std::size_t>>(0);
        auto worker = [next, count, &work] {
            for (std::size_t i; (i = next->fetch_add(1)) < count;)
                work(i);
        };
        std::vector<std::future<void>> helpers;
        for (std::size_t i = 1; i < std::min<std::size_t>(width, count); ++i)
            helpers.push_back(Run(worker));
        worker();
        for (std::future<void>& helper : helpers)
            helper.wait(); // they refer to `work`
    }

private:
    void Serve()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
