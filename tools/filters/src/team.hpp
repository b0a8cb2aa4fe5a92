// A team of worker threads that share out numbered work items: plain C++,
// free of Python. The workers come from one pool per process, started as
// calls need them and kept waiting between calls, so that a call costs no
// thread start (which took about 1.4 ms for 15 threads, against some 20 us
// to wake them); a worker goes back to the pool once it has finished its
// share of a team. The binding layer starts a team with the interpreter lock
// released, waits for it in short slices (checking for signals in between)
// and cancels it on an interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace velmora {

class Team {
public:
    // Work on item i by worker w (0 <= w < threads); items are taken in
    // increasing order, each by one worker. `stop` turns true once the team
    // is cancelled or a worker threw: a long item may check it and return
    // unfinished.
    using Work = std::function<void(std::int64_t item, int worker, const std::atomic<bool> &stop)>;

    // Hands `work` on items 0 to items - 1 to teamSize(threads, items)
    // workers. If the pool cannot start a thread it needs, the
    // workers already at it are stopped and waited for and the error is
    // thrown.
    Team(int threads, std::int64_t items, Work work);
    // Cancels and waits for whatever still runs.
    ~Team();
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;

    // Waits up to `timeout`; true once every worker has finished.
    bool waitFor(std::chrono::milliseconds timeout);
    // Workers take no further item, and the items they hold see `stop`.
    void cancel();
    // Waits for every worker, then rethrows the first exception one threw
    // (after which the team took no further items).
    void join();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The workers of a team over `items` items on `threads` threads:
// min(threads, items), at least one.
int teamSize(int threads, std::int64_t items);

// The pool's threads, and how many of them wait for work (for tests: after
// a call returns, every thread waits again).
struct PoolCount {
    int threads;
    int idle;
};
PoolCount poolCount();

}  // namespace velmora
