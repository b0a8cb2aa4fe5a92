// A team of threads run from Python: the interpreter lock released while it
// works, and Ctrl-C noticed while the caller waits.
#pragma once

#include "team.hpp"

#include <cstdint>

namespace velmora {

// Runs `work` over `items` on `threads` threads with the interpreter lock
// released. The calling thread waits in short slices and runs the signal
// handlers in between: one that raises (KeyboardInterrupt) cancels the team,
// and its exception is raised once every worker has stopped. An exception
// thrown by a worker reaches the caller as itself. When one worker would
// run and the caller is not the main thread, where no signal handler runs
// (a Dask task, say), the calling thread does the work itself.
void runTeam(int threads, std::int64_t items, Team::Work work);

}  // namespace velmora
