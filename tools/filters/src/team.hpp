// A team of worker threads that share out numbered work items: plain C++,
// free of Python. The binding layer starts a team with the interpreter lock
// released, waits for it in short slices (checking for signals in between)
// and cancels it on an interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

class Team {
public:
    // Work on item i by worker w (0 <= w < threads); items are taken in
    // increasing order, each by one worker. `stop` turns true once the team
    // is cancelled or a worker threw: a long item may check it and return
    // unfinished.
    using Work = std::function<void(std::int64_t item, int worker, const std::atomic<bool> &stop)>;

    // Starts min(threads, items) workers (at least one) that run `work` on
    // items 0 to items - 1. If a thread cannot be started, the workers
    // already running are stopped and joined and the error is thrown.
    Team(int threads, std::int64_t items, Work work);
    // Cancels and joins whatever still runs.
    ~Team();
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    // Number of workers started.
    int size() const { return static_cast<int>(threads_.size()); }
    // Waits up to `timeout`; true once every worker has finished.
    bool waitFor(std::chrono::milliseconds timeout);
    // Workers take no further item, and the items they hold see `stop`.
    void cancel() { stop_ = true; }
    // Waits for every worker, then rethrows the first exception one threw
    // (after which the team took no further items).
    void join();

private:
    void run(int worker);

    Work work_;
    std::int64_t items_;
    std::atomic<std::int64_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable finished_;
    int running_ = 0;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

}  // namespace velmora
