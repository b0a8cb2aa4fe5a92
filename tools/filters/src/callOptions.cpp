/*
 * Checks the thread count and the instruction-set name of a call, throwing a ValueError that names
 * the function when either is unusable.
 */
#include "callOptions.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace velmora {

void requireThreads(const char *function, int threads) {
    if (threads < 1) {
        throw py::value_error(std::string(function) + "(): threads must be at least 1; got " +
                              std::to_string(threads));
    }
}

Isa isaParsed(const char *function, const std::string &name) {
    Isa isa;
    if (!isaFromName(name, isa)) {
        throw py::value_error(std::string(function) +
                              "(): isa must be 'auto', 'baseline', 'avx2' or 'avx512'; got '" +
                              name + "'");
    }
    return isa;
}

Isa isaNamed(const char *function, const std::string &name) {
    const Isa isa = isaParsed(function, name);
    // Parsing comes first, so a misspelt name gets the list of accepted names and this message is
    // left for known ones.
    if (!isaRuns(isa)) {
        throw py::value_error(std::string(function) + "(): isa '" + name +
                              "' names an instruction set this CPU or this build cannot run");
    }
    return isa;
}

}  // namespace velmora
