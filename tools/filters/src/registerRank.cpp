// The threaded module's rank filter, rank_filter: the sample of a given rank
// under a footprint of a volume extended by the border rule, masked or not,
// a team of threads over blocks of planes and rows.

#include "arrayChecks.hpp"
#include "border.hpp"
#include "callOptions.hpp"
#include "rankFilters.hpp"
#include "registrations.hpp"
#include "teamCall.hpp"
#include "velmora.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora {
namespace {

// Axis counts are compared first and the loop ends at the first unequal extent, so b.shape(d) is
// asked only for axes that b has. Shapes (4, 5) and (4, 5, 6) differ without a look at any extent.
bool sameShape(const py::array &a, const py::array &b) {
    bool same = a.ndim() == b.ndim();
    for (py::ssize_t d = 0; same && d < a.ndim(); ++d) same = a.shape(d) == b.shape(d);
    return same;
}

// rank_filter(volume, footprint, anchor, ranks, output, border, cval,
// threads, isa, mask): `output` (dense, the volume's shape) receives at each
// voxel the sample of rank ranks[c] among the c samples of the footprint
// (bool, dense, 3-D; its cell `anchor` over the voxel) that are in (every
// one without `mask`, c then the footprint's count), NaN where ranks[c] is
// -1.
void rankFilterCall(const py::array &volume, const py::array &footprint,
                    const std::vector<std::int64_t> &anchor, const py::array &ranks,
                    const py::array &output, Border b, float cval, int threads,
                    const std::string &isa, const std::optional<py::array> &mask) {
    const char *f = "rank_filter";
    denseChecked(f, "volume", volume, py::dtype::of<float>(), false);
    denseChecked(f, "footprint", footprint, py::dtype::of<bool>(), false);
    denseChecked(f, "output", output, py::dtype::of<float>(), true);
    denseChecked(f, "ranks", ranks, py::dtype::of<std::int64_t>(), false);
    // Output needs no dimension test of its own: sharing the shape of a 3-D volume makes it 3-D
    // too.
    if (volume.ndim() != 3 || footprint.ndim() != 3 || !sameShape(volume, output)) {
        throw py::value_error(
            "rank_filter(): volume and footprint must be 3-D and output of the volume's shape; "
            "got shapes " +
            shapeText(volume) + ", " + shapeText(footprint) + " and " + shapeText(output));
    }
    if (mask) {
        denseChecked(f, "mask", *mask, py::dtype::of<bool>(), false);
        if (!sameShape(*mask, volume)) {
            throw py::value_error("rank_filter(): mask must have the volume's shape " +
                                  shapeText(volume) + "; got " + shapeText(*mask));
        }
        if (shareMemory(output, *mask)) {
            throw py::value_error("rank_filter(): output must share no memory with the mask");
        }
    }
    // The volume and the ranks are handed on below as plain pointers, with no copy taken, and the
    // blocks read them while other blocks write the output. An overlap would let one block's
    // results become another's samples or ranks.
    if (shareMemory(output, volume) || shareMemory(output, footprint) ||
        shareMemory(output, ranks)) {
        throw py::value_error(
            "rank_filter(): output must share no memory with the volume, footprint or ranks");
    }
    // Without a mask each voxel must have exactly k samples, and near a face that holds only if
    // the border rule supplies the cells that fall outside.
    if (b == Border::keep || b == Border::interior) {
        throw py::value_error("rank_filter(): border must extend the volume past its faces");
    }
    Footprint fp{{footprint.shape(0), footprint.shape(1), footprint.shape(2)}, 0, 0, 0, {}};
    if (anchor.size() != 3) throw py::value_error("rank_filter(): anchor must have 3 entries");
    const std::int64_t ext[3] = {fp.ext.nz, fp.ext.ny, fp.ext.nx};
    for (int d = 0; d < 3; ++d) {
        // This also refuses a footprint with an extent of 0, as no anchor satisfies 0 <= a < 0.
        // Even extents are fine, since the anchor, not the middle, says which cell lies over the
        // voxel.
        if (anchor[d] < 0 || anchor[d] >= ext[d]) {
            throw py::value_error("rank_filter(): anchor must lie in the footprint of shape " +
                                  shapeText(footprint));
        }
    }
    fp.az = anchor[0];
    fp.ay = anchor[1];
    fp.ax = anchor[2];
    const auto *cells = static_cast<const std::uint8_t *>(footprint.data());
    // i advances with x across rows and planes, so it equals (z * ny + y) * nx + x and must step
    // for cells that are out as well. In a 3x3x3 footprint the cell (1, 1, 1) is read at i = 13.
    for (std::int64_t i = 0, z = 0; z < fp.ext.nz; ++z) {
        for (std::int64_t y = 0; y < fp.ext.ny; ++y) {
            for (std::int64_t x = 0; x < fp.ext.nx; ++x, ++i) {
                if (cells[i]) fp.cells.insert(fp.cells.end(), {z, y, x});
            }
        }
    }
    const std::int64_t k = fp.count();
    if (k == 0) throw py::value_error("rank_filter(): footprint must have a cell that is in");
    // Counts run from 0 to k inclusive, hence k + 1 entries: a footprint of 27 cells takes 28.
    if (ranks.ndim() != 1 || ranks.shape(0) != k + 1) {
        throw py::value_error("rank_filter(): ranks must hold one entry per count 0 ... " +
                              std::to_string(k));
    }
    const auto *rank = static_cast<const std::int64_t *>(ranks.data());
    for (std::int64_t c = 0; c <= k; ++c) {
        // A rank is an index from 0 among c samples, so it must stay below c, and ranks[0] can
        // only be -1. Without a mask the entry for the full count k must be a real rank, while the
        // others may be -1. With k = 27, ranks[27] = 13 picks the median and 27 is refused.
        if (rank[c] < -1 || rank[c] >= c || (!mask && c == k && rank[c] < 0)) {
            throw py::value_error("rank_filter(): ranks[" + std::to_string(c) +
                                  "] must lie in [-1, " + std::to_string(c) + "); got " +
                                  std::to_string(rank[c]));
        }
    }
    // Checked ahead of the return for an empty volume, so a bad thread count or path name is
    // reported whatever the volume's size.
    requireThreads(f, threads);
    const Isa i = isaNamed(f, isa);

    const Extents vol{volume.shape(0), volume.shape(1), volume.shape(2)};
    if (vol.count() == 0) return;
    // A null mask pointer stands for no mask, when every sample is in.
    const RankRule rule{rank, mask ? static_cast<const std::uint8_t *>(mask->data()) : nullptr};
    const RankRequest request{static_cast<const float *>(volume.data()),
                              static_cast<float *>(const_cast<void *>(output.data())),
                              vol,
                              fp,
                              rule,
                              b,
                              cval,
                              i};
    const RankSplit split(request, threads);
    // One scratch per worker, not per item: a worker takes its items one after another and can
    // reuse its buffers, and no two workers share one.
    std::vector<RankScratch> scratch = perWorker<RankScratch>(threads, split.items());
    // The lambda captures by reference, so request, split and scratch, as well as the cells and
    // ranks behind them, must stay alive until the last item is done.
    runTeam(
        threads, split.items(), [&](std::int64_t item, int worker, const std::atomic<bool> &stop) {
            rankBlock(request, split.block(item), scratch[static_cast<std::size_t>(worker)], &stop);
        });
}

}  // namespace

// The None default of `mask` reaches rankFilterCall as an empty std::optional through the
// conversions of pybind11/stl.h, which also turn the `anchor` sequence into a vector; that header
// must stay included.
void registerRank(py::module_ &m) {
    m.def("rank_filter", &rankFilterCall, py::arg("volume"), py::arg("footprint"),
          py::arg("anchor"), py::arg("ranks"), py::arg("output"), py::arg("border"),
          py::arg("cval"), py::arg("threads"), py::arg("isa") = "auto",
          py::arg("mask") = py::none(),
          "The sample of rank ranks[c] among the c samples in of the footprint over each voxel "
          "(the footprint's cell `anchor` over it) into `output`, NaN where ranks[c] is -1; "
          "without `mask` every sample is in.");
}

}  // namespace velmora
