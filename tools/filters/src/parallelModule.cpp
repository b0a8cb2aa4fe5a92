// velmora_core._parallel: the threaded entry points behind velmora_core's
// public facade velmora_core.kernels, and the enums the Python layers share.
// The Python layers convert and validate the user's arguments and allocate
// the results; the entry points check only what guards the kernels against a
// caller that did not (dtype, layout, shapes, overlap: arrayChecks.hpp). Each
// call releases the interpreter lock while a team of threads runs the kernels
// over planes or voxel ranges (teamCall.hpp). The entry points are registered
// by area (registrations.hpp), after the enums, so that their signatures name
// the enums by their Python names.

#include "border.hpp"
#include "registrations.hpp"
#include "teamCall.hpp"
#include "velmora.hpp"
#include "vesselness.hpp"

#include <pybind11/native_enum.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_parallel, m) {
    using velmora::Border;
    using velmora::Moment;
    m.doc() = "The threaded kernels of velmora_core (private: use velmora_core.kernels).";
    velmora::watchInterpreterExit();
    py::native_enum<Moment>(m, "Moment", "enum.Enum", "What a moving filter computes.")
        .value("average", Moment::average)
        .value("variance", Moment::variance)
        .finalize();
    py::native_enum<Border>(
        m, "Border", "enum.Enum",
        "How a volume extends past its faces: scipy.ndimage's modes, and keep and interior.")
        .value("keep", Border::keep)
        .value("interior", Border::interior)
        .value("reflect", Border::reflect)
        .value("mirror", Border::mirror)
        .value("nearest", Border::nearest)
        .value("wrap", Border::wrap)
        .value("constant", Border::constant)
        .finalize();
    py::native_enum<velmora::VesselMethod>(m, "VesselMethod", "enum.Enum",
                                           "The measures of vesselness.")
        .value("frangi", velmora::VesselMethod::frangi)
        .value("sato", velmora::VesselMethod::sato)
        .value("meijering", velmora::VesselMethod::meijering)
        .value("jerman", velmora::VesselMethod::jerman)
        .finalize();
    velmora::registerVesselness(m);
    velmora::registerFilters(m);
    velmora::registerEigen(m);
    velmora::registerCorrelate(m);
    velmora::registerBorder(m);
    velmora::registerRuntime(m);
    velmora::registerRank(m);
}
