// The rank filters (rankFilters.hpp). Each worker holds, for its block of
// output planes and rows, a ring of the footprint's depth of padded planes:
// the sort keys of the volume extended by the border rule over the block's
// rows and every column a window reads, each plane built once for the block.
// A row of outputs is then the selection network of the footprint's cells
// run across x (rankKernels.hpp), every cell a row of the ring read at its
// offset; the extremes of a whole box are three passes of running extremes
// (along x and y as each plane enters the ring, along z per output row).
// The extremes of other footprints reduce each padded plane along x over
// the lengths of the footprint's runs of cells, and each output over its
// runs. With a mask, or for footprints too large for a network, each voxel
// gathers its window's keys and selects in place.

#include "rankFilters.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

namespace velmora {

namespace {

// The exchanges of `network` over `wires` wires that wire `wire` depends
// on, in their order.
std::vector<Exchange> dependedOn(const std::vector<Exchange> &network, std::int32_t wire,
                                 std::int64_t wires) {
    std::vector<bool> needed(static_cast<std::size_t>(wires), false);
    needed[static_cast<std::size_t>(wire)] = true;
    std::vector<Exchange> kept;
    for (auto e = network.rbegin(); e != network.rend(); ++e) {
        const auto lo = static_cast<std::size_t>(e->lo), hi = static_cast<std::size_t>(e->hi);
        if (needed[lo] || needed[hi]) {
            needed[lo] = needed[hi] = true;
            kept.push_back(*e);
        }
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

typedef std::vector<std::int32_t> Wires;

// Appends to `network` the exchanges of Batcher's odd-even merge of the
// wires a and b, each holding sorted keys in its order; returns the wires
// in the order of the merged keys.
Wires mergeWires(const Wires &a, const Wires &b, std::vector<Exchange> &network) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.size() == 1 && b.size() == 1) {
        network.push_back({a[0], b[0]});
        return {a[0], b[0]};
    }
    Wires ae, ao, be, bo;
    for (std::size_t i = 0; i < a.size(); ++i) (i % 2 ? ao : ae).push_back(a[i]);
    for (std::size_t i = 0; i < b.size(); ++i) (i % 2 ? bo : be).push_back(b[i]);
    const Wires v = mergeWires(ae, be, network), w = mergeWires(ao, bo, network);
    Wires merged{v[0]};
    std::size_t i = 0;
    for (; i < w.size() && i + 1 < v.size(); ++i) {
        network.push_back({w[i], v[i + 1]});
        merged.push_back(w[i]);
        merged.push_back(v[i + 1]);
    }
    merged.insert(merged.end(), w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
    merged.insert(merged.end(), v.begin() + static_cast<std::ptrdiff_t>(i + 1), v.end());
    return merged;
}

// The same for sorting the wires `w`: merges of halves, recursively.
Wires sortWires(const Wires &w, std::vector<Exchange> &network) {
    if (w.size() < 2) return w;
    const auto half = static_cast<std::ptrdiff_t>(w.size() / 2);
    return mergeWires(sortWires(Wires(w.begin(), w.begin() + half), network),
                      sortWires(Wires(w.begin() + half, w.end()), network), network);
}

}  // namespace

std::vector<Exchange> selectionNetwork(std::int64_t k, std::int64_t pick) {
    std::vector<Exchange> network;
    const auto wire = [](std::int64_t w) { return static_cast<std::int32_t>(w); };
    if (k < 2) return network;
    if (pick == 0 || pick == k - 1) {
        for (std::int64_t j = 1; j < k; ++j) {
            network.push_back(pick == 0 ? Exchange{0, wire(j)}
                                        : Exchange{wire(j - 1), wire(k - 1)});
        }
        return network;
    }
    // Batcher's odd-even merge sort of k wires (any k).
    std::vector<Exchange> sort;
    for (std::int64_t p = 1; p < k; p *= 2) {
        for (std::int64_t s = p; s >= 1; s /= 2) {
            for (std::int64_t j = s % p; j + s < k; j += 2 * s) {
                for (std::int64_t i = 0; i < std::min(s, k - j - s); ++i) {
                    if ((i + j) / (2 * p) == (i + j + s) / (2 * p)) {
                        sort.push_back({wire(i + j), wire(i + j + s)});
                    }
                }
            }
        }
    }
    return dependedOn(sort, wire(pick), k);
}

namespace {

// Footprints of more cells select voxel by voxel: their networks would grow
// as k log^2 k exchanges.
constexpr std::int64_t kNetworkCells = 1024;

bool stopped(const std::atomic<bool> *stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

// A ring of `held.size()` planes, slot q % size holding plane held[slot]:
// brings planes z to z + size - 1 in, calling fill(q, slot) for each that
// its slot does not hold yet. False, at once, when a stop is requested.
template <class Fill>
bool ringHolds(std::vector<std::int64_t> &held, std::int64_t z, const std::atomic<bool> *stop,
               Fill fill) {
    const auto depth = static_cast<std::int64_t>(held.size());
    for (std::int64_t q = z; q < z + depth; ++q) {
        const std::int64_t slot = q % depth;
        if (held[static_cast<std::size_t>(slot)] == q) continue;
        if (stopped(stop)) return false;
        fill(q, slot);
        held[static_cast<std::size_t>(slot)] = q;
    }
    return true;
}

// The padded rows of one block: rows [y0, y1 + fy - 1) of the padded planes
// (padded row r over source row r - ay), of `stride` keys, column c over
// source column c - ax.
struct Padding {
    const float *in;
    const std::uint8_t *mask;
    Extents vol;
    Border border;
    std::int32_t cvalKey;
    std::int64_t az, ay, y0, rows, stride, columns;
    std::vector<std::int64_t> source;  // per padded column

    // Padded plane q (over source plane q - az): keys into `keys`, and with
    // a mask its bytes into `inside` (cells past the faces out under constant).
    void plane(std::int64_t q, std::int32_t *keys, std::uint8_t *inside) const {
        for (std::int64_t r = 0; r < rows; ++r) {
            std::int32_t *k = keys + r * stride;
            std::uint8_t *m = inside ? inside + r * stride : nullptr;
            const std::int64_t row = sourceRow(q - az, y0 + r - ay, vol, border);
            for (std::int64_t c = 0; c < columns; ++c) {
                const std::int64_t s = source[static_cast<std::size_t>(c)];
                const bool outside = row < 0 || s < 0;
                k[c] = outside ? cvalKey : keyOf(in[row + s]);
                if (m) m[c] = outside ? 0 : mask[row + s];
            }
            std::fill(k + columns, k + stride, 0);
            if (m) std::fill(m + columns, m + stride, std::uint8_t{0});
        }
    }
};

// The median and other ranks of a footprint by its columns: the cells of
// each offset dx along x form a column of (dz, dy) cells; each distinct
// column is sorted once per padded column of a row (shared by the outputs
// that read it at their offsets), and each output merges its columns'
// sorted keys as far as its rank needs.
struct ColumnPlan {
    std::vector<std::vector<std::int64_t>> sets;  // (dz, dy) pairs of each distinct column
    std::vector<std::vector<Exchange>> sorts;
    std::vector<Wires> orders;
    std::vector<std::int64_t> setFirst;           // its first sorted row
    std::vector<std::int64_t> groupDx, groupSet;  // per nonempty offset dx
    std::vector<Exchange> merge;
    std::int32_t pickWire = 0;
    std::int64_t cost = 0;  // memory operations per output, about, with the sorts shared

    ColumnPlan(const Footprint &fp, std::int64_t pick, std::int64_t nx) {
        const std::int64_t *cell = fp.cells.data();
        std::int64_t rowsTotal = 0;
        for (std::int64_t dx = 0; dx < fp.ext.nx; ++dx) {
            std::vector<std::int64_t> set;
            for (std::int64_t j = 0; j < fp.count(); ++j) {
                if (cell[3 * j + 2] == dx) set.insert(set.end(), {cell[3 * j], cell[3 * j + 1]});
            }
            if (set.empty()) continue;
            const auto found = std::find(sets.begin(), sets.end(), set);
            groupDx.push_back(dx);
            groupSet.push_back(found - sets.begin());
            if (found != sets.end()) continue;
            sets.push_back(set);
            const auto m = static_cast<std::int32_t>(set.size() / 2);
            Wires w(static_cast<std::size_t>(m));
            for (std::int32_t i = 0; i < m; ++i) w[static_cast<std::size_t>(i)] = i;
            sorts.emplace_back();
            orders.push_back(sortWires(w, sorts.back()));
            setFirst.push_back(rowsTotal);
            rowsTotal += m;
        }
        std::vector<Wires> lists;
        std::int32_t base = 0;
        for (std::int64_t s : groupSet) {
            Wires w(sets[static_cast<std::size_t>(s)].size() / 2);
            for (auto &x : w) x = base++;
            lists.push_back(w);
        }
        std::vector<Exchange> merging;
        while (lists.size() > 1) {
            std::vector<Wires> next;
            for (std::size_t i = 0; i + 1 < lists.size(); i += 2) {
                next.push_back(mergeWires(lists[i], lists[i + 1], merging));
            }
            if (lists.size() % 2) next.push_back(lists.back());
            lists.swap(next);
        }
        pickWire = lists[0][static_cast<std::size_t>(pick)];
        merge = dependedOn(merging, pickWire, base);
        // An exchange loads and stores two wires, a sorted column stores
        // each of its wires once more, and every wire is loaded once.
        std::int64_t sorting = 0;
        for (std::size_t i = 0; i < sorts.size(); ++i) {
            sorting += 2 * static_cast<std::int64_t>(sorts[i].size() + orders[i].size());
        }
        cost = 2 * static_cast<std::int64_t>(merge.size()) + base +
               sorting * (nx + fp.ext.nx - 1) / nx;
    }
};

// A worker's ring of padded planes of keys: padded plane q in slot
// q % depth, of `planeKeys` keys in rows of `stride`, `columns` of them read.
struct KeyRing {
    const std::int32_t *keys;
    std::int64_t planeKeys, stride, columns, depth;

    // Row r of padded plane q.
    const std::int32_t *row(std::int64_t q, std::int64_t r) const {
        return keys + (q % depth) * planeKeys + r * stride;
    }
};

// One worker's buffers for sortedColumns, for a footprint of k cells: the
// distinct columns' sorted keys (k rows of the ring's stride), the work
// keys of the networks (k * kRankLanes), the rows of a column's sort and
// of the merge.
struct ColumnBuffers {
    std::int32_t *sorted = nullptr;
    std::int32_t *work = nullptr;
    std::vector<std::int32_t *> sortedRows;
    std::vector<const std::int32_t *> columnRows, mergedRows;
};

// One output row (row y of padded plane z on) by the column plan: its
// columns' sorted keys, then the merge as far as the rank, into out[0, nx).
void sortedColumns(const ColumnPlan &plan, const KeyRing &ring, std::int64_t z, std::int64_t y,
                   ColumnBuffers &b, std::int64_t nx, float *out, Isa isa) {
    for (std::size_t s = 0; s < plan.sets.size(); ++s) {
        const std::vector<std::int64_t> &set = plan.sets[s];
        const std::int64_t m = static_cast<std::int64_t>(set.size() / 2);
        for (std::int64_t i = 0; i < m; ++i) {
            const std::int64_t dz = set[static_cast<std::size_t>(2 * i)];
            const std::int64_t dy = set[static_cast<std::size_t>(2 * i + 1)];
            b.columnRows[static_cast<std::size_t>(i)] = ring.row(z + dz, y + dy);
            b.sortedRows[static_cast<std::size_t>(i)] =
                b.sorted + (plan.setFirst[s] + i) * ring.stride;
        }
        sortLanes(b.columnRows.data(), m, ring.columns, plan.sorts[s].data(),
                  static_cast<std::int64_t>(plan.sorts[s].size()), plan.orders[s].data(), b.work,
                  b.sortedRows.data(), isa);
    }
    std::size_t wire = 0;
    for (std::size_t g = 0; g < plan.groupDx.size(); ++g) {
        const auto s = static_cast<std::size_t>(plan.groupSet[g]);
        const std::int64_t m = static_cast<std::int64_t>(plan.sets[s].size() / 2);
        for (std::int64_t i = 0; i < m; ++i) {
            b.mergedRows[wire++] =
                b.sorted + (plan.setFirst[s] + i) * ring.stride + plan.groupDx[g];
        }
    }
    selectLanes(b.mergedRows.data(), static_cast<std::int64_t>(wire), nx, plan.merge.data(),
                static_cast<std::int64_t>(plan.merge.size()), plan.pickWire, b.work, out, isa);
}

// The footprint's rows (dz, dy) cut into runs of consecutive cells along x,
// in C order, and the distinct lengths of the runs, ascending.
struct Run {
    std::int64_t dz, dy, dx, length;
};
std::vector<Run> runsOf(const Footprint &fp) {
    std::vector<Run> runs;
    const std::int64_t *cell = fp.cells.data();
    for (std::int64_t j = 0; j < fp.count(); ++j) {
        const std::int64_t *c = cell + 3 * j;
        if (!runs.empty() && runs.back().dz == c[0] && runs.back().dy == c[1] &&
            runs.back().dx + runs.back().length == c[2]) {
            ++runs.back().length;
        } else {
            runs.push_back({c[0], c[1], c[2], 1});
        }
    }
    return runs;
}
std::vector<std::int64_t> runLengths(const std::vector<Run> &runs) {
    std::vector<std::int64_t> lengths;
    for (const Run &r : runs) lengths.push_back(r.length);
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    return lengths;
}

// The extremes of any footprint without a mask: each row (dz, dy) of the
// footprint cut into runs of consecutive cells along x; each padded plane,
// as it enters the ring, reduced along x over every length of run there
// is; each output the extreme of its runs' reductions, one per run.
void extremeRuns(const Padding &pad, const Footprint &fp, bool largest, std::int64_t z0,
                 std::int64_t z1, float *out, RankScratch &scratch, Isa isa,
                 const std::atomic<bool> *stop) {
    const Extents f = fp.ext;
    const std::int64_t nx = pad.vol.nx, ny = pad.rows - f.ny + 1;
    const std::vector<Run> runs = runsOf(fp);
    const std::vector<std::int64_t> lengths = runLengths(runs);
    const auto lengthIndex = [&](std::int64_t length) {
        return std::lower_bound(lengths.begin(), lengths.end(), length) - lengths.begin();
    };
    const auto nl = static_cast<std::int64_t>(lengths.size());
    const std::int64_t planeKeys = pad.rows * pad.stride;
    std::int32_t *ring = scratch.reduced.items<std::int32_t>(f.nz * nl * planeKeys);
    std::int32_t *padded = scratch.planes.items<std::int32_t>(planeKeys);
    std::int32_t *line = scratch.keys.items<std::int32_t>(nx);
    std::vector<std::int64_t> held(static_cast<std::size_t>(f.nz), -1);
    std::vector<const std::int32_t *> rows(static_cast<std::size_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(runs.size()), f.nx)));
    for (std::int64_t z = z0; z < z1; ++z) {
        const bool ready = ringHolds(held, z, stop, [&](std::int64_t q, std::int64_t slot) {
            pad.plane(q, padded, nullptr);
            for (std::int64_t l = 0; l < nl; ++l) {
                const std::int64_t length = lengths[static_cast<std::size_t>(l)];
                std::int32_t *reduced = ring + (slot * nl + l) * planeKeys;
                for (std::int64_t r = 0; r < pad.rows; ++r) {
                    for (std::int64_t d = 0; d < length; ++d) rows[d] = padded + r * pad.stride + d;
                    extremeLanes(rows.data(), length, pad.columns - length + 1, largest,
                                 reduced + r * pad.stride, isa);
                }
            }
        });
        if (!ready) return;
        for (std::int64_t y = 0; y < ny; ++y) {
            if (stopped(stop)) return;
            for (std::size_t j = 0; j < runs.size(); ++j) {
                const Run &r = runs[j];
                rows[j] = ring + (((z + r.dz) % f.nz) * nl + lengthIndex(r.length)) * planeKeys +
                          (y + r.dy) * pad.stride + r.dx;
            }
            extremeLanes(rows.data(), static_cast<std::int64_t>(runs.size()), nx, largest, line,
                         isa);
            float *o = out + ((z - z0) * pad.vol.ny + y) * nx;
            for (std::int64_t x = 0; x < nx; ++x) o[x] = floatOf(line[x]);
        }
    }
}

// Whether the footprint is a whole box, there is no mask and the rank is 0
// or the last: the extremes, by passes along x, y and z.
bool separable(const Footprint &fp, RankRule rule) {
    const std::int64_t k = fp.count();
    return !rule.mask && k == fp.ext.count() && (rule.ranks[k] == 0 || rule.ranks[k] == k - 1);
}

// How many planes of padded rows each plane of a worker's ring takes for
// rankBlock's path: one, or for the extremes of a footprint that is not a
// whole box one per length of its runs of cells along x.
std::int64_t ringPlanes(const Footprint &fp, RankRule rule) {
    const std::int64_t pick = rule.ranks[fp.count()];
    if (separable(fp, rule) || rule.mask || (pick != 0 && pick != fp.count() - 1)) return 1;
    return static_cast<std::int64_t>(runLengths(runsOf(fp)).size());
}

}  // namespace

RankSplit::RankSplit(const RankRequest &request, int threads) : vol(request.vol) {
    const std::int64_t team = threads;
    zRuns = std::min(vol.nz, team);
    const std::int64_t ring = 2 * team * request.fp.ext.nz * ringPlanes(request.fp, request.rule);
    bands = team == 1 ? 1
                      : std::min(vol.ny, std::max((2 * team + zRuns - 1) / zRuns,
                                                  (ring + vol.nz - 1) / vol.nz));
}

RankBlock RankSplit::block(std::int64_t item) const {
    const auto part = [](std::int64_t j, std::int64_t n, std::int64_t length) {
        return j * length / n;
    };
    const std::int64_t zk = item / bands, yk = item % bands;
    return {part(zk, zRuns, vol.nz), part(zk + 1, zRuns, vol.nz), part(yk, bands, vol.ny),
            part(yk + 1, bands, vol.ny)};
}

void rankBlock(const RankRequest &request, RankBlock block, RankScratch &scratch,
               const std::atomic<bool> *stop) {
    const Extents vol = request.vol;
    const Footprint &fp = request.fp;
    const RankRule rule = request.rule;
    const Isa isa = request.isa;
    const std::int64_t z0 = block.z0, z1 = block.z1, y0 = block.y0;
    float *out = request.out + (z0 * vol.ny + y0) * vol.nx;
    const Extents f = fp.ext;
    const std::int64_t k = fp.count(), nx = vol.nx, ny = block.y1 - y0;
    if (z1 <= z0 || ny <= 0 || nx <= 0) return;
    // Rows long enough for whole steps of kRankLanes over every column, and
    // over every output from each column offset.
    const std::int64_t rounded =
        (nx + f.nx - 1 + kRankLanes - 1) / kRankLanes * kRankLanes + kRankLanes - f.nx + 1;
    Padding pad{request.in,
                rule.mask,
                vol,
                request.border,
                keyOf(request.cval),
                fp.az,
                fp.ay,
                y0,
                ny + f.ny - 1,
                rounded + f.nx - 1,
                nx + f.nx - 1,
                sourceColumns(-fp.ax, nx + f.nx - 1, nx, request.border)};
    const std::int64_t pick = rule.ranks[k];
    const bool largest = pick == k - 1;
    // Ring slot q % f.nz holds padded (or reduced) plane held[slot].
    std::vector<std::int64_t> held(static_cast<std::size_t>(f.nz), -1);
    std::vector<const std::int32_t *> rows(static_cast<std::size_t>(std::max(k, f.nx * f.ny)));

    if (separable(fp, rule)) {
        const std::int64_t planeKeys = ny * nx;
        std::int32_t *ring = scratch.reduced.items<std::int32_t>(f.nz * planeKeys);
        std::int32_t *padded = scratch.planes.items<std::int32_t>(pad.rows * pad.stride);
        std::int32_t *alongX = scratch.work.items<std::int32_t>(pad.rows * nx);
        std::int32_t *line = scratch.keys.items<std::int32_t>(nx);
        for (std::int64_t z = z0; z < z1; ++z) {
            const bool ready = ringHolds(held, z, stop, [&](std::int64_t q, std::int64_t slot) {
                pad.plane(q, padded, nullptr);
                for (std::int64_t r = 0; r < pad.rows; ++r) {
                    for (std::int64_t dx = 0; dx < f.nx; ++dx)
                        rows[dx] = padded + r * pad.stride + dx;
                    extremeLanes(rows.data(), f.nx, nx, largest, alongX + r * nx, isa);
                }
                std::int32_t *reduced = ring + slot * planeKeys;
                for (std::int64_t y = 0; y < ny; ++y) {
                    for (std::int64_t dy = 0; dy < f.ny; ++dy) rows[dy] = alongX + (y + dy) * nx;
                    extremeLanes(rows.data(), f.ny, nx, largest, reduced + y * nx, isa);
                }
            });
            if (!ready) return;
            for (std::int64_t y = 0; y < ny; ++y) {
                for (std::int64_t dz = 0; dz < f.nz; ++dz) {
                    rows[dz] = ring + ((z + dz) % f.nz) * planeKeys + y * nx;
                }
                extremeLanes(rows.data(), f.nz, nx, largest, line, isa);
                float *o = out + ((z - z0) * vol.ny + y) * nx;
                for (std::int64_t x = 0; x < nx; ++x) o[x] = floatOf(line[x]);
            }
        }
        return;
    }

    if (!rule.mask && (pick == 0 || largest)) {
        extremeRuns(pad, fp, largest, z0, z1, out, scratch, isa, stop);
        return;
    }

    const std::int64_t planeKeys = pad.rows * pad.stride;
    std::int32_t *ring = scratch.planes.items<std::int32_t>(f.nz * planeKeys);
    std::uint8_t *inside =
        rule.mask ? scratch.masks.items<std::uint8_t>(f.nz * planeKeys) : nullptr;
    const bool network = !rule.mask && k <= kNetworkCells;
    std::vector<Exchange> exchanges;
    std::int32_t *work = nullptr;
    std::optional<ColumnPlan> columns;
    ColumnBuffers buffers;
    if (network) {
        exchanges = selectionNetwork(k, pick);
        work = scratch.work.items<std::int32_t>(k * kRankLanes);
        ColumnPlan plan(fp, pick, nx);
        if (plan.cost < 2 * static_cast<std::int64_t>(exchanges.size()) + k) {
            columns.emplace(std::move(plan));
            const auto cells = static_cast<std::size_t>(k);
            buffers.sorted = scratch.keys.items<std::int32_t>(k * pad.stride);
            buffers.work = work;
            buffers.sortedRows.resize(cells);
            buffers.columnRows.resize(cells);
            buffers.mergedRows.resize(cells);
        }
    } else {
        work = scratch.work.items<std::int32_t>(k);
    }
    const KeyRing keyRing{ring, planeKeys, pad.stride, pad.columns, f.nz};
    const std::int64_t *cell = fp.cells.data();
    std::vector<std::int64_t> at(static_cast<std::size_t>(k));
    for (std::int64_t z = z0; z < z1; ++z) {
        const bool ready = ringHolds(held, z, stop, [&](std::int64_t q, std::int64_t slot) {
            pad.plane(q, ring + slot * planeKeys, inside ? inside + slot * planeKeys : nullptr);
        });
        if (!ready) return;
        for (std::int64_t y = 0; y < ny; ++y) {
            if (stopped(stop)) return;
            float *o = out + ((z - z0) * vol.ny + y) * nx;
            if (columns) {
                sortedColumns(*columns, keyRing, z, y, buffers, nx, o, isa);
                continue;
            }
            // Cell j's row: its padded plane and row, from its column on.
            for (std::int64_t j = 0; j < k; ++j) {
                const std::int64_t *c = cell + 3 * j;
                at[static_cast<std::size_t>(j)] =
                    ((z + c[0]) % f.nz) * planeKeys + (y + c[1]) * pad.stride + c[2];
                rows[static_cast<std::size_t>(j)] = ring + at[static_cast<std::size_t>(j)];
            }
            if (network) {
                selectLanes(rows.data(), k, nx, exchanges.data(),
                            static_cast<std::int64_t>(exchanges.size()), pick, work, o, isa);
                continue;
            }
            for (std::int64_t x = 0; x < nx; ++x) {
                std::int64_t n = 0;
                for (std::int64_t j = 0; j < k; ++j) {
                    const std::int64_t a = at[static_cast<std::size_t>(j)] + x;
                    if (!inside || inside[a]) work[n++] = ring[a];
                }
                const std::int64_t r = inside ? rule.ranks[n] : pick;
                if (r < 0) {
                    o[x] = std::numeric_limits<float>::quiet_NaN();
                    continue;
                }
                std::nth_element(work, work + r, work + n);
                o[x] = floatOf(work[r]);
            }
        }
    }
}

}  // namespace velmora
