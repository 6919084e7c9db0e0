// Work spread over a few threads: file system calls on network shares are round trips, and
// several in flight hide each other's wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

// Records in flight at once, and threads for the checks and removals of a batch.
inline constexpr unsigned kParallelRecords = 8;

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

// Runs `work` on a thread of its own; when no thread is to be had, here and now.
template <typename Work> auto RunAside(Work work) -> std::future<decltype(work())>
{
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto done = task.get_future();
        task();
        return done;
    }
}
