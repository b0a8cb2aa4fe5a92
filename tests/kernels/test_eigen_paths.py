"""symmetric_eigen's SIMD paths (avx2: 4 voxels per vector, avx512: 8, four
vectors per block) give the bits of the baseline path, Eigen's scalar
solver, eigenvalues only and with eigenvectors."""

import numpy as np
import pytest
import scipy.ndimage as ndi

from support import assert_bits_equal, bits, isa_runs

# Voxels per block of the widest path: every lane position and every tail
# length come up within a block.
BLOCK = 32


@pytest.fixture(params=["avx2", "avx512"])
def simd(request):
    """Each SIMD path this CPU and build run."""
    if not isa_runs(request.param):
        pytest.skip(f"{request.param} path not available on this CPU or build")
    return request.param


def decompose(lower, isa, vectors, threads=1):
    """The 3 (or 12, with vectors) float32 outputs, as an array (k, n), of the
    matrices whose lower triangles `lower` (n, 6: a00, a10, a20, a11, a21, a22)
    hold. The upper triangle's inputs hold NaN: only the lower one may be read.
    Each output is the start of a longer buffer whose rest must stay as it was."""
    from velmora_core import kernels

    lower = np.asarray(lower, np.float32)
    n = len(lower)
    a00, a10, a20, a11, a21, a22 = (np.ascontiguousarray(lower[:, k]) for k in range(6))
    nan = np.full(n, np.nan, np.float32)
    inputs = [a00, nan, nan.copy(), a10, a11, nan.copy(), a20, a21, a22]
    buffers = np.full((12 if vectors else 3, n + BLOCK), 7.0, np.float32)
    outputs = [b[:n] for b in buffers]
    kernels.symmetric_eigen(inputs, outputs[:3], outputs[3:], threads, isa)
    assert np.all(buffers[:, n:] == 7.0), "written past the last voxel"
    return buffers[:, :n].copy()


def lower_of(matrices):
    m = np.asarray(matrices, np.float64)
    return np.stack([m[:, 0, 0], m[:, 1, 0], m[:, 2, 0], m[:, 1, 1], m[:, 2, 1], m[:, 2, 2]], 1)


def rotated(values, seed):
    q = np.linalg.qr(np.random.default_rng(seed).standard_normal((3, 3)))[0]
    return q @ np.diag(values) @ q.T


def zeroed(positions, signs, seed):
    """A random matrix with off-diagonal entries `positions` (of a10, a20,
    a21) set to zero of the given signs."""
    m = lower_of([random_matrix(seed)])[0]
    for p, sign in zip(positions, signs):
        m[{"a10": 1, "a20": 2, "a21": 4}[p]] = sign * 0.0
    return m


def random_matrix(seed):
    a = np.random.default_rng(seed).standard_normal((3, 3))
    return a + a.T


def adversarial():
    """Named lower triangles (a00, a10, a20, a11, a21, a22) that reach
    Eigen's special branches: zero scale, the tridiagonalisation's identity
    case, deflation of either subdiagonal entry at once or late, the shift's
    td == 0 case, makeGivens' zero operands, ties in the final sort, and the
    extremes of float32."""
    u = np.random.default_rng(5).standard_normal(3)
    cases = {
        "zero": np.zeros(6),
        "negative-zero": -np.zeros(6),
        "identity": lower_of([np.eye(3)])[0],
        "3-identity": lower_of([3 * np.eye(3)])[0],
        "minus-2.5-identity": lower_of([-2.5 * np.eye(3)])[0],
        "diag-1-1-2": lower_of([np.diag([1.0, 1, 2])])[0],
        "diag-2-1-1": lower_of([np.diag([2.0, 1, 1])])[0],
        "diag-1-2-1": lower_of([np.diag([1.0, 2, 1])])[0],
        "diag-3-2-1": lower_of([np.diag([3.0, 2, 1])])[0],
        "rank1-update": lower_of([np.eye(3) + np.outer(u, u)])[0],
        "rank1-update-tiny": lower_of([np.eye(3) + 1e-7 * np.outer(u, u)])[0],
        "rank1-update-negative": lower_of([np.eye(3) - np.outer(u, u) / (u @ u)])[0],
        "gap-1e-7-low": lower_of([rotated([1.0, 1 + 1e-7, 2.0], 6)])[0],
        "gap-1e-7-high": lower_of([rotated([-1.0, 2.0, 2 * (1 + 1e-7)], 7)])[0],
        "gaps-1e-7-both": lower_of([rotated([1.0, 1 + 1e-7, 1 + 2e-7], 8)])[0],
        "td-zero": np.array([0.5, 1.0, 0.0, 2.0, 1.0, 2.0]),
        # (2^52 a10)^2 == |a00| + |a11|: the deflation test's boundary.
        "deflation-boundary": np.array([1.0, 2.0**-52, 0.0, 0.0, 0.5, 0.25]),
        # The first shift equals a00: makeGivens(0, z).
        "shift-equals-a00": np.array([0.0, 0.5, 0.0, 1.0, 1.0, 1.0]),
        "tridiagonal-toeplitz": np.array([2.0, -1.0, 0.0, 2.0, -1.0, 2.0]),
        "denormal-all": np.array([1e-40, 3e-41, 1e-45, -2e-40, 5e-42, 1e-39]),
        "denormal-off-diagonal": np.array([1.0, 1e-40, 1e-45, 2.0, 3e-41, 3.0]),
        "denormal-with-large": np.array([1e38, 1e-45, 1e-40, -1e38, 1.0, 3e38]),
        "large-1e38": np.array([1e38, -2e38, 3e38, 1e38, 2e38, -3e38]),
        "large-off-diagonal": np.array([1.0, 3e38, -3e38, 2.0, 3e38, 0.5]),
        "near-float-max": np.full(6, np.finfo(np.float32).max),
    }
    for positions in (["a10"], ["a20"], ["a21"], ["a10", "a20"], ["a10", "a21"], ["a20", "a21"]):
        for signs in ([1] * len(positions), [-1] * len(positions)):
            name = "zero-" + "-".join(positions) + ("" if signs[0] > 0 else "-negative")
            cases[name] = zeroed(positions, signs, len(cases))
    return cases


CASES = adversarial()


@pytest.mark.parametrize("vectors", [False, True], ids=["values", "vectors"])
def test_adversarial_matrices_in_every_lane(simd, vectors):
    """Each case at every lane position of every vector of a block,
    among random neighbours: the SIMD path's bits equal the baseline's."""
    names = list(CASES)
    table = np.stack([CASES[n] for n in names])
    rng = np.random.default_rng(11)
    for offset in range(BLOCK):
        lower = np.concatenate(
            [
                lower_of(rng.standard_normal((offset, 3, 3))),
                table,
                lower_of(rng.standard_normal((BLOCK, 3, 3))),
            ]
        )
        expected = decompose(lower, "baseline", vectors)
        actual = decompose(lower, simd, vectors)
        mismatch = np.flatnonzero((bits(actual) != bits(expected)).any(axis=0)) - offset
        assert mismatch.size == 0, (
            f"offset {offset}: cases {[names[i] if 0 <= i < len(names) else i for i in mismatch]}"
        )


@pytest.mark.parametrize("vectors", [False, True], ids=["values", "vectors"])
def test_every_tail_length(simd, vectors):
    """Lengths 0 to three blocks: every tail size a block leaves (nothing is
    written past the last voxel: decompose checks)."""
    lower = lower_of(np.random.default_rng(12).standard_normal((3 * BLOCK, 3, 3)))
    for n in range(3 * BLOCK + 1):
        assert_bits_equal(
            decompose(lower[:n], simd, vectors), decompose(lower[:n], "baseline", vectors)
        )


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("vectors", [False, True], ids=["values", "vectors"])
def test_non_finite_lane_leaves_the_others_alone(simd, vectors, bad):
    """A NaN or infinite component in some voxels of a block: the other
    voxels' results are the baseline's of the finite matrices alone."""
    lower = lower_of(np.random.default_rng(13).standard_normal((4 * BLOCK, 3, 3)))
    expected = decompose(lower, "baseline", vectors)
    spoiled = lower.copy()
    rows = np.arange(0, 4 * BLOCK, 5)
    spoiled[rows, rows % 6] = bad
    actual = decompose(spoiled, simd, vectors)
    finite = np.setdiff1d(np.arange(4 * BLOCK), rows)
    assert_bits_equal(actual[:, finite], expected[:, finite])
    # The spoiled voxels are written (whatever they hold), not skipped.
    assert not np.any(bits(actual[:, rows]) == bits(np.float32(7.0)))


def test_outputs_in_place_of_inputs(simd):
    """Outputs at the addresses of the lower triangle's inputs (each block
    reads all its inputs before it writes), a tail included: the bits of the
    baseline's separate outputs."""
    from velmora_core import kernels

    lower = lower_of(np.random.default_rng(14).standard_normal((3 * BLOCK + 5, 3, 3)))
    expected = decompose(lower, "baseline", vectors=True)
    a00, a10, a20, a11, a21, a22 = (np.ascontiguousarray(lower[:, k], np.float32) for k in range(6))
    inputs = [a00, a10, a20, a10, a11, a21, a20, a21, a22]
    values = [a00, a11, a22]
    vectors = [a10, a20, a21] + [np.empty_like(a00) for _ in range(6)]
    kernels.symmetric_eigen(inputs, values, vectors, 1, simd)
    assert_bits_equal(np.stack(values + vectors), expected)


def random_lower(kind, n, seed):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.uniform(-1, 1, (n, 6))
    if kind == "log-uniform":
        # One magnitude per matrix across float32's range, and per component
        # a few decades around it.
        magnitude = 10.0 ** rng.uniform(-37, 37, (n, 1))
        return rng.uniform(-1, 1, (n, 6)) * magnitude * 10.0 ** rng.uniform(-3, 0, (n, 6))
    # The Hessian of a smoothed random volume.
    side = round(n ** (1 / 3))
    volume = ndi.gaussian_filter(rng.standard_normal((side, side, side)), 2.0)
    grad = np.gradient(volume)
    zz, zy, zx = np.gradient(grad[0])
    _, yy, yx = np.gradient(grad[1])
    xx = np.gradient(grad[2], axis=2)
    return np.stack([a.ravel() for a in (zz, zy, zx, yy, yx, xx)], 1)


@pytest.mark.parametrize(
    "kind,n", [("uniform", 600_000), ("log-uniform", 600_000), ("hessian", 100**3)]
)
@pytest.mark.parametrize("vectors", [False, True], ids=["values", "vectors"])
def test_random_matrices(simd, vectors, kind, n):
    lower = random_lower(kind, n, seed=len(kind))
    expected = decompose(lower, "baseline", vectors, threads=4)
    assert_bits_equal(decompose(lower, simd, vectors, threads=4), expected)
    assert_bits_equal(decompose(lower, "auto", vectors, threads=4), expected)


def test_unknown_path_is_refused():
    with pytest.raises(ValueError, match="symmetric_eigen\\(\\): isa must be 'auto', 'baseline'"):
        decompose(np.zeros((4, 6)), "sse4", vectors=False)


@pytest.mark.parametrize("isa", ["baseline", "avx2", "avx512"])
@pytest.mark.parametrize("kept", [(3, 4, 5), (9, 10, 11), (4,)], ids=["largest", "smallest", "one"])
def test_components_given_as_none_are_not_stored(isa, kept):
    """Only the vector components given as arrays are written, with the bits
    of a call that stores them all, in whole blocks and in the tail."""
    from velmora_core import kernels

    if not isa_runs(isa):
        pytest.skip(f"{isa} path not available on this CPU or build")
    n = 2 * BLOCK + 5
    lower = lower_of(np.random.default_rng(13).standard_normal((n, 3, 3)))
    expected = decompose(lower, isa, True)
    a00, a10, a20, a11, a21, a22 = (np.ascontiguousarray(lower[:, k], np.float32) for k in range(6))
    inputs = [a00, a10, a20, a10, a11, a21, a20, a21, a22]
    values = [np.zeros(n, np.float32) for _ in range(3)]
    vectors = [np.full(n, 7.0, np.float32) if 3 + k in kept else None for k in range(9)]
    kernels.symmetric_eigen(inputs, values, vectors, 2, isa)
    assert_bits_equal(np.stack(values), expected[:3])
    assert_bits_equal(np.stack([vectors[k - 3] for k in kept]), expected[list(kept)])
