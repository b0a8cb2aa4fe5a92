// The instruction sets the kernels are compiled for: their names, and which
// of them this build holds and this CPU runs. Plain C++, free of Python; the
// dispatchers (isaBuilds.hpp) and the binding layer read it.
#pragma once

#include <string>

namespace velmora {

// Instruction sets the moving filters and the eigen-decomposition are
// compiled for; `automatic` picks the widest the CPU runs.
enum class Isa { automatic, baseline, avx2, avx512 };

// The instruction set named "auto", "baseline", "avx2" or "avx512" into
// `isa`; false for any other name.
bool isaFromName(const std::string &name, Isa &isa);

// The name of `isa` ("baseline" for `automatic`, which is never reported).
const char *isaName(Isa isa);

// The instruction set `automatic` resolves to on this CPU.
Isa bestIsa();

// Whether this build holds `isa` and the CPU runs it (`automatic`: always).
bool isaRuns(Isa isa);

}  // namespace velmora
