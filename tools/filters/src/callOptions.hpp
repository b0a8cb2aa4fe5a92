// The options of how a threaded call runs, which every entry point that
// computes takes: the number of threads, and the instruction-set path by
// name. Refusals are ValueErrors naming the function.
#pragma once

#include "isa.hpp"

#include <string>

namespace velmora {

// Refuses fewer than one thread.
void requireThreads(const char *function, int threads);

// The instruction set of that name, else an error for an unknown name.
Isa isaParsed(const char *function, const std::string &name);

// The same, also refusing one this CPU or build cannot run.
Isa isaNamed(const char *function, const std::string &name);

}  // namespace velmora
