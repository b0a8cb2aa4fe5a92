// The threaded module's queries of what its calls run on: the worker pool
// (pool_threads) and the instruction-set paths (isa_runs, best_isa).

#include "callOptions.hpp"
#include "isa.hpp"
#include "registrations.hpp"
#include "team.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace velmora {

void registerRuntime(py::module_ &m) {
    m.def(
        "pool_threads",
        [] {
            const PoolCount c = poolCount();
            return py::make_tuple(c.threads, c.idle);
        },
        "(threads, idle): the worker threads the calls' teams take turns on, and how many of them "
        "wait for work.");
    m.def(
        "isa_runs", [](const std::string &name) { return isaRuns(isaParsed("isa_runs", name)); },
        py::arg("isa"), "Whether the moving-filter path `isa` runs on this CPU and build.");
    m.def(
        "best_isa", [] { return std::string(isaName(bestIsa())); },
        "The moving-filter path velmora runs on this CPU.");
}

}  // namespace velmora
