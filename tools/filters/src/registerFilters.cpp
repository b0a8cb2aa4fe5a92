// The threaded module's moving filter, moving_filter: the average or
// variance of a box of a volume with the border handled as `border` says,
// masked or not, a team of threads over its planes.

#include "arrayChecks.hpp"
#include "border.hpp"
#include "borderFilter.hpp"
#include "callOptions.hpp"
#include "maskedFilter.hpp"
#include "registrations.hpp"
#include "scratch.hpp"
#include "teamCall.hpp"
#include "velmora.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora {
namespace {

// Outputs of at least kStreamedFloats (with their input, more than a
// last-level cache holds) are stored past the cache by a team of at least
// kStreamedTeam threads under an element of at most kStreamedCells cells:
// such a team then runs at the memory's speed, the call writes each voxel
// once, and reading it back would miss the cache anyway. Fewer threads, or
// a larger element, compute more slowly than memory takes plain stores,
// and streamed ones cost them time (on a 15-core machine, a 3x3x3 average
// on 4 threads some 10 % and a 7x7x7 box on 15 some 5 %).
constexpr std::int64_t kStreamedFloats = std::int64_t{1} << 21;
constexpr std::int64_t kStreamedTeam = 8;
constexpr std::int64_t kStreamedCells = 27;
// The unmasked filter under an element of at most kBandedDepth planes
// gives each thread bands of consecutive planes, kBandsPerThread per
// thread: a thread's next plane then reads the input planes its last one
// read, from its own cache. A deeper element's window planes are shared
// far more between neighbouring output planes, and threads on neighbouring
// planes one at a time read them once from the last-level cache they
// share (a 7x7x7 box ran some 30 % slower in bands on 15 threads).
constexpr std::int64_t kBandedDepth = 3;
constexpr std::int64_t kBandsPerThread = 4;

// moving_filter(moment, volume, element, output, border, cval, threads, isa,
// origin, mask): `output` (dense) receives the filter of the box of the
// volume that starts at `origin` and has the output's shape (by default, of
// every voxel of the volume); with `mask` (bool, the volume's shape, dense)
// only the samples where it is true count.
void movingFilterCall(Moment m, const py::array &volume, const py::array &element,
                      const py::array &output, Border b, float cval, int threads,
                      const std::string &isa, const std::vector<std::int64_t> &origin,
                      const std::optional<py::array> &mask) {
    const char *f = "moving_filter";
    const py::dtype float32 = py::dtype::of<float>();
    denseChecked(f, "volume", volume, float32, false);
    denseChecked(f, "element", element, float32, false);
    denseChecked(f, "output", output, float32, true);
    if (mask) {
        // A bool array holds bytes 0 and 1, as the kernels take them.
        denseChecked(f, "mask", *mask, py::dtype::of<bool>(), false);
        bool same = mask->ndim() == volume.ndim();
        for (py::ssize_t d = 0; same && d < volume.ndim(); ++d) {
            same = mask->shape(d) == volume.shape(d);
        }
        if (!same) {
            throw py::value_error("moving_filter(): mask must have the volume's shape " +
                                  shapeText(volume) + "; got " + shapeText(*mask));
        }
        if (shareMemory(output, *mask)) {
            throw py::value_error("moving_filter(): output must share no memory with the mask");
        }
    }
    if (volume.ndim() != 3 || element.ndim() != 3 || output.ndim() != 3) {
        throw py::value_error(
            "moving_filter(): volume, element and output must be 3-D; got shapes " +
            shapeText(volume) + ", " + shapeText(element) + " and " + shapeText(output));
    }
    if (origin.size() != 3) throw py::value_error("moving_filter(): origin must have 3 entries");
    for (int d = 0; d < 3; ++d) {
        // Written so that no sum can overflow: origin + extent <= shape.
        if (origin[d] < 0 || origin[d] > volume.shape(d) - output.shape(d)) {
            throw py::value_error(
                "moving_filter(): the output's box, of shape " + shapeText(output) +
                " from the origin, must lie in the volume of shape " + shapeText(volume));
        }
    }
    const Extents vol{volume.shape(0), volume.shape(1), volume.shape(2)};
    const Extents elx{element.shape(0), element.shape(1), element.shape(2)};
    if (elx.nz % 2 == 0 || elx.ny % 2 == 0 || elx.nx % 2 == 0) {
        throw py::value_error("moving_filter(): element must have odd extents; got shape " +
                              shapeText(element));
    }
    if (shareMemory(output, volume) || shareMemory(output, element)) {
        throw py::value_error(
            "moving_filter(): output must share no memory with the volume or the element");
    }
    requireThreads(f, threads);
    const Isa i = isaNamed(f, isa);

    const auto *in = static_cast<const float *>(volume.data());
    const auto *el = static_cast<const float *>(element.data());
    const auto *inMask = mask ? static_cast<const std::uint8_t *>(mask->data()) : nullptr;
    auto *out = static_cast<float *>(const_cast<void *>(output.data()));
    const Extents box{output.shape(0), output.shape(1), output.shape(2)};
    const Rect rect{origin[1], origin[1] + box.ny, origin[2], origin[2] + box.nx};
    const std::int64_t z0 = origin[0], plane = box.ny * box.nx;
    if (!inMask) {
        const std::int64_t team = teamSize(threads, box.nz);
        const bool stream = team >= kStreamedTeam && box.count() >= kStreamedFloats &&
                            elx.count() <= kStreamedCells;
        // Bands of consecutive planes (a few per thread, so that a thread
        // slowed by other work delays the call by a part of its share only),
        // or single planes: always for one thread, whose items are where a
        // call off the main thread sees a cancel request.
        const std::int64_t bands =
            team > 1 && elx.nz <= kBandedDepth ? std::min(box.nz, kBandsPerThread * team) : box.nz;
        std::vector<Scratch> scratch = perWorker<Scratch>(threads, bands);
        runTeam(threads, bands,
                [=, &scratch](std::int64_t k, int worker, const std::atomic<bool> &stop) {
                    const std::int64_t za = k * box.nz / bands, zb = (k + 1) * box.nz / bands;
                    Scratch &own = scratch[static_cast<std::size_t>(worker)];
                    for (std::int64_t z = za; z < zb && !stopped(&stop); ++z) {
                        filterRect(m, in, vol, el, elx, b, cval, z0 + z, rect, out + z * plane,
                                   box.nx, own, i, &stop, stream);
                    }
                });
        return;
    }
    if (box.count() == 0) return;
    // The masked filter copies and counts each input plane once for a run of
    // consecutive output planes: one run for one thread; else one run of
    // planes per thread (as many as there are planes), cut into bands of rows
    // so that there are about two items per thread.
    const std::int64_t team = threads;
    const std::int64_t zRuns = team == 1 ? 1 : std::min(box.nz, team);
    const std::int64_t bands = team == 1 ? 1 : std::min(box.ny, (2 * team + zRuns - 1) / zRuns);
    // Item k: part k / bands of zRuns along z, part k % bands of bands along y.
    const auto part = [](std::int64_t k, std::int64_t n, std::int64_t length) {
        return k * length / n;
    };
    std::vector<MaskedScratch> scratch = perWorker<MaskedScratch>(threads, zRuns * bands);
    runTeam(threads, zRuns * bands,
            [=, &scratch](std::int64_t k, int worker, const std::atomic<bool> &stop) {
                const std::int64_t zk = k / bands, yk = k % bands;
                const std::int64_t za = part(zk, zRuns, box.nz), zb = part(zk + 1, zRuns, box.nz);
                const std::int64_t ya = part(yk, bands, box.ny), yb = part(yk + 1, bands, box.ny);
                const Rect rows{rect.y0 + ya, rect.y0 + yb, rect.x0, rect.x1};
                maskedPlanes(m, in, inMask, vol, el, elx, b, cval, z0 + za, z0 + zb, rows,
                             out + za * plane + ya * box.nx, box.nx, plane,
                             scratch[static_cast<std::size_t>(worker)], i, &stop);
            });
}

}  // namespace

void registerFilters(py::module_ &m) {
    m.def("moving_filter", &movingFilterCall, py::arg("moment"), py::arg("volume"),
          py::arg("element"), py::arg("output"), py::arg("border"), py::arg("cval"),
          py::arg("threads"), py::arg("isa") = "auto",
          py::arg("origin") = std::vector<std::int64_t>{0, 0, 0}, py::arg("mask") = py::none(),
          "Moving average or variance of the box of `volume` at `origin` of the output's shape (by "
          "default the whole volume) into `output`; with `mask`, of the samples where the mask is "
          "true only.");
}

}  // namespace velmora
