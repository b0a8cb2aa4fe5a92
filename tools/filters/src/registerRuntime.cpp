// The threaded module's queries of what its calls run on: the worker pool
// (pool_threads) and the instruction-set paths (isa_runs, best_isa); and
// the cancel requests of a thread's calls (request_cancel, clear_cancel).

#include "callOptions.hpp"
#include "isa.hpp"
#include "registrations.hpp"
#include "team.hpp"
#include "teamCall.hpp"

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
    m.def("request_cancel", &requestCancel, py::arg("thread"), py::arg("post") = true,
          "Asks the calls of the Python thread `thread` (its threading.get_ident()) to stop: a "
          "threaded call it runs stops within 50 ms and raises KeyboardInterrupt, and with "
          "`post` a KeyboardInterrupt is posted to the thread for the Python code it runs "
          "meanwhile. The request stays until a call takes it or clear_cancel(thread).");
    m.def("clear_cancel", &clearCancel, py::arg("thread"),
          "Takes away the cancel request of the Python thread `thread` and the KeyboardInterrupt "
          "posted to it.");
}

}  // namespace velmora
