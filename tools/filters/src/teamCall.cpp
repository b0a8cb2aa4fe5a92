#include "teamCall.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace py = pybind11;

namespace velmora {
namespace {

// How long the calling thread waits between two checks for signals.
constexpr std::chrono::milliseconds kSignalSlice{50};

// Whether the calling thread is the interpreter's main thread, the only one
// on which Python runs signal handlers.
bool onMainThread() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

}  // namespace

void runTeam(int threads, std::int64_t items, Team::Work work) {
    if (std::min<std::int64_t>(threads, items) <= 1 && !onMainThread()) {
        py::gil_scoped_release nogil;
        for (std::int64_t item = 0; item < items; ++item) work(item, 0);
        return;
    }
    std::unique_ptr<Team> team;
    {
        py::gil_scoped_release nogil;
        team = std::make_unique<Team>(threads, items, std::move(work));
    }
    for (;;) {
        bool done;
        {
            py::gil_scoped_release nogil;
            done = team->waitFor(kSignalSlice);
        }
        if (done) break;
        if (PyErr_CheckSignals() != 0) {
            py::gil_scoped_release nogil;
            team->cancel();
            try {
                team->join();
            } catch (...) {
                // The interrupt is what the caller sees.
            }
            break;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::gil_scoped_release nogil;
    team->join();
}

}  // namespace velmora
