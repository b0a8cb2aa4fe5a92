// A team of threads run from Python: the interpreter lock released while it
// works, Ctrl-C and cancel requests noticed while the caller waits, and the lock never asked for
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
// A cancel request for the calling thread (requestCancel) is seen within a
// slice while the team works, or before the next item when the calling
// thread does the work: the team is stopped and KeyboardInterrupt raised.
void runTeam(int threads, std::int64_t items, Team::Work work);

// One T (a worker's scratch, say) for each worker of runTeam(threads,
// items, ...), indexed by the work's `worker` argument.
template <class T>
std::vector<T> perWorker(int threads, std::int64_t items) {
    return std::vector<T>(static_cast<std::size_t>(teamSize(threads, items)));
}

// Asks the compiled calls of the Python thread `thread` (its
// threading.get_ident()) to stop: runTeam raises KeyboardInterrupt in that
// thread, and with `post` a KeyboardInterrupt is posted to it
// (PyThreadState_SetAsyncExc) for the Python code it runs meanwhile (a wait
// on other threads). When runTeam raises, it takes away the request and the
// posted exception; otherwise the request stays until the next call or
// clearCancel, which takes away both. Called holding the lock.
void requestCancel(unsigned long thread, bool post);
void clearCancel(unsigned long thread);

// Registers with Python's atexit the callback that runTeam's exit rule
// needs; called once, when the module is imported.
void watchInterpreterExit();

}  // namespace velmora
