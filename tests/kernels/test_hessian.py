"""hessian: eigenvalues and unit eigenvectors of the symmetric 3x3 matrix
whose lower triangle the caller supplies, largest eigenvalue first."""

import numpy as np
import pytest

import velmora
from support import assert_bits_equal

# Input order: hzz, hzy, hzx, hyz, hyy, hyx, hxz, hxy, hxx (row by row).
LOWER = [(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2)]


def components(matrices):
    """The nine float32 input volumes (shape (n, 1, 1)) of a stack of 3x3 matrices."""
    m = np.asarray(matrices, np.float32)
    return [np.ascontiguousarray(m[:, r, c]).reshape(-1, 1, 1) for r in range(3) for c in range(3)]


def decompose(inputs, fill=np.nan):
    outputs = [np.full(inputs[0].shape, fill, np.float32) for _ in range(12)]
    assert velmora.hessian(*inputs, *outputs) is None
    values = np.stack([o.reshape(-1) for o in outputs[:3]], axis=1)
    vectors = np.stack(
        [
            np.stack([o.reshape(-1) for o in outputs[3 + 3 * k : 6 + 3 * k]], axis=1)
            for k in range(3)
        ],
        axis=2,
    )  # [n, component, eigen index A..C]
    return values, vectors, outputs


def symmetric_from_lower(matrices):
    m = np.asarray(matrices, np.float32).astype(np.float64)
    low = np.tril(m)
    return low + np.swapaxes(np.tril(m, -1), -1, -2)


def random_symmetric(seed, n, scale=1.0):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((n, 3, 3)) * scale
    return (a + np.swapaxes(a, 1, 2)) / 2


MATRICES = {
    "random": random_symmetric(1, 200),
    "random-large": random_symmetric(2, 50, scale=1e6),
    "random-small": random_symmetric(3, 50, scale=1e-6),
    "mixed-signs": np.array([np.diag([-5.0, 1.0, 2.0]), [[1, 2, 0], [2, -3, 1], [0, 1, 4]]]),
    "rotated-distinct": np.array(
        [
            q @ np.diag([3.0, -1.0, 0.5]) @ q.T
            for q in np.linalg.qr(np.random.default_rng(4).standard_normal((20, 3, 3)))[0]
        ]
    ),
}


@pytest.mark.parametrize("case", MATRICES, ids=list(MATRICES))
def test_against_numpy_eigh(case):
    matrices = MATRICES[case]
    values, vectors, _ = decompose(components(matrices))
    sym = symmetric_from_lower(matrices)
    ref_values, ref_vectors = np.linalg.eigh(sym)
    ref_values, ref_vectors = ref_values[:, ::-1], ref_vectors[:, :, ::-1]
    norm = np.linalg.norm(sym, 2, axis=(1, 2))[:, None]
    tolerance = 8 * np.finfo(np.float32).eps * np.maximum(norm, np.finfo(np.float64).tiny)
    assert (np.abs(values - ref_values) <= tolerance).all()
    # Ordered by signed value, largest first.
    assert (values[:, 0] >= values[:, 1]).all() and (values[:, 1] >= values[:, 2]).all()
    # Unit, orthogonal vectors; equal to numpy's up to sign where eigenvalues are distinct.
    v = vectors.astype(np.float64)
    gram = np.einsum("nci,ncj->nij", v, v)
    assert np.allclose(gram, np.eye(3), atol=1e-6)
    gap = np.min(np.abs(np.diff(ref_values, axis=1)), axis=1) > 1e-3 * norm[:, 0]
    dots = np.abs(np.einsum("nci,nci->ni", v, ref_vectors))
    assert np.allclose(dots[gap], 1, atol=1e-5)
    # V diag(l) V^T rebuilds the symmetric matrix.
    rebuilt = np.einsum("nik,nk,njk->nij", v, values.astype(np.float64), v)
    assert (np.abs(rebuilt - sym) <= 1e-5 * norm[:, :, None]).all()


def test_mixed_signs_are_ordered_by_signed_value():
    values, _, _ = decompose(components([np.diag([-5.0, 1.0, 2.0])]))
    assert values.tolist() == [[2.0, 1.0, -5.0]]


@pytest.mark.parametrize(
    "matrix,values,vectors",
    [
        (np.zeros((3, 3)), [0, 0, 0], [[0, 0, 1], [0, 1, 0], [1, 0, 0]]),
        (np.diag([3.0, 1.0, 2.0]), [3, 2, 1], [[1, 0, 0], [0, 0, 1], [0, 1, 0]]),
    ],
    ids=["zero", "diagonal"],
)
def test_exact_values(matrix, values, vectors):
    got_values, got_vectors, _ = decompose(components([matrix]))
    assert got_values[0].tolist() == values
    # vectors[k] is the (z, y, x) vector of eigenvalue k (A, B, C).
    assert got_vectors[0].T.tolist() == vectors


def test_upper_triangle_is_ignored():
    matrices = random_symmetric(5, 30)
    inputs = components(matrices)
    _, _, expected = decompose(inputs)
    for k in (1, 2, 5):  # hzy, hzx, hyx
        inputs[k] = np.random.default_rng(k).standard_normal(inputs[k].shape).astype(np.float32)
    _, _, got = decompose(inputs)
    for g, e in zip(got, expected):
        assert_bits_equal(g, e)


def test_in_place_and_shapes_after_the_first_do_not_matter():
    matrices = random_symmetric(6, 60)
    inputs = components(matrices)
    _, _, expected = decompose(inputs)
    # Outputs written over the inputs (same memory), given in other shapes.
    work = [a.copy() for a in inputs]
    flat = [w.reshape(-1) for w in work]
    extra = [np.empty(60, np.float32) for _ in range(3)]
    outputs = flat[:9] + extra
    velmora.hessian(work[0], *flat[1:9], *outputs)
    for g, e in zip(outputs, expected):
        assert_bits_equal(g, e.reshape(-1))


def test_shifted_overlap_and_strided_inputs_give_separate_results():
    matrices = random_symmetric(7, 40)
    inputs = components(matrices)
    _, _, expected = decompose(inputs)
    # hxx read from a strided view; valA written one element after hyy starts.
    strided = np.repeat(inputs[8], 2, axis=0)[::2]
    buf = np.concatenate([inputs[4].reshape(-1), np.zeros(1, np.float32)])
    hyy = buf[:40].reshape(40, 1, 1)
    outputs = [buf[1:]] + [np.empty(40, np.float32) for _ in range(11)]
    velmora.hessian(*inputs[:4], hyy, *inputs[5:8], strided, *outputs)
    for g, e in zip(outputs, expected):
        assert_bits_equal(g, e.reshape(-1))


def test_one_array_for_two_outputs_holds_the_later():
    inputs = components(random_symmetric(8, 10))
    _, _, expected = decompose(inputs)
    shared = np.empty((10, 1, 1), np.float32)
    outputs = [shared] + [np.empty((10, 1, 1), np.float32) for _ in range(10)] + [shared]
    velmora.hessian(*inputs, *outputs)
    assert_bits_equal(shared, expected[11])


def test_elements_past_the_voxel_count_are_untouched_and_zero_extent_touches_nothing():
    inputs = components(random_symmetric(9, 12))
    outputs = [np.full(20, 4.5, np.float32) for _ in range(12)]
    velmora.hessian(*inputs, *outputs)
    assert all((o[12:] == 4.5).all() and not (o[:12] == 4.5).any() for o in outputs)
    empty = np.zeros((0, 5, 5), np.float32)
    outputs = [np.full(3, 4.5, np.float32) for _ in range(12)]
    velmora.hessian(empty, *[np.zeros(0, np.float32)] * 8, *outputs)
    assert all((o == 4.5).all() for o in outputs)


def test_non_finite_voxel_leaves_the_others_alone():
    matrices = random_symmetric(10, 9)
    inputs = components(matrices)
    _, _, expected = decompose(inputs)
    inputs[4][4] = np.nan
    inputs[8][6] = np.inf
    _, _, got = decompose(inputs)
    keep = np.array([k not in (4, 6) for k in range(9)])
    for g, e in zip(got, expected):
        assert_bits_equal(g.reshape(-1)[keep], e.reshape(-1)[keep])


def test_tube_axis_is_the_eigenvector_of_the_smallest_magnitude_eigenvalue():
    ndimage = pytest.importorskip("scipy.ndimage")
    z, y, x = np.mgrid[0:32, 0:32, 0:32].astype(np.float64)
    # A bright tube along the direction d through the volume's centre.
    d = np.array([1.0, 2.0, 2.0]) / 3.0
    p = np.stack([z, y, x], axis=-1) - 15.5
    distance2 = np.sum(p * p, axis=-1) - (p @ d) ** 2
    volume = np.exp(-distance2 / (2 * 2.0**2))
    sigma = 2.0
    parts = {}
    for a in range(3):
        for b in range(3):
            order = [0, 0, 0]
            order[a] += 1
            order[b] += 1
            parts[a, b] = ndimage.gaussian_filter(volume, sigma, order=order).astype(np.float32)
    inputs = [parts[a, b] for a in range(3) for b in range(3)]
    outputs = [np.empty_like(inputs[0]) for _ in range(12)]
    velmora.hessian(*inputs, *outputs)
    # On the axis, away from where the tube meets the volume's faces.
    on_axis = (distance2 < 1.0) & (np.abs(p @ d) < 7)
    values = np.stack([o[on_axis] for o in outputs[:3]], axis=1)
    vectors = np.stack(
        [np.stack([o[on_axis] for o in outputs[3 + 3 * k : 6 + 3 * k]], axis=1) for k in range(3)],
        axis=2,
    )
    smallest = np.argmin(np.abs(values), axis=1)
    axis_vectors = vectors[np.arange(len(smallest)), :, smallest]
    assert on_axis.sum() >= 8
    assert (np.abs(axis_vectors @ d) > 0.99).all()
    # Across the tube the curvature is strongly negative.
    assert (values[:, 2] < -10 * np.abs(values[np.arange(len(smallest)), smallest])).all()
