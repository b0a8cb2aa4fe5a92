// A team of threads run from Python: the interpreter lock released while it
// works, Ctrl-C noticed while the caller waits, and the lock never asked for
// again once the interpreter has begun to exit.
#pragma once

#include "team.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora {

// Runs `work` over `items` on `threads` threads with the interpreter lock
// released. The calling thread waits in short slices and runs the signal
// handlers in between: one that raises (KeyboardInterrupt) cancels the team,
// and its exception is raised once every worker has stopped. An exception
// thrown by a worker reaches the caller as itself. When one worker would
// run and the caller is not the main thread, where no signal handler runs
// (a Dask task, say), the calling thread does the work itself. A thread
// that finishes after the interpreter began to exit (a daemon thread) stops
// its team and sleeps until the process ends, never running Python again.
void runTeam(int threads, std::int64_t items, Team::Work work);

// One T (a worker's scratch, say) for each worker of runTeam(threads,
// items, ...), indexed by the work's `worker` argument.
template <class T>
std::vector<T> perWorker(int threads, std::int64_t items) {
    return std::vector<T>(static_cast<std::size_t>(teamSize(threads, items)));
}

// Registers with Python's atexit the callback that runTeam's exit rule
// needs; called once, when the module is imported.
void watchInterpreterExit();

}  // namespace velmora
