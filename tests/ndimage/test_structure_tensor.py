"""structure_tensor_eigen: bit for bit the whole-volume recipe (scipy's
Gaussian gradients, float32 products, scipy's smoothing, symmetric_eigen)
for every mode, thread count and slab thickness, in voxel and physical
units; the fibre direction of synthetic fibres; eigenvalues as the
`structure-tensor` package and scikit-image compute them from the same
tensor."""

import os

import numpy as np
import pytest
from scipy import ndimage as ndi

import velmora_ndimage as vn
from support import assert_bits_equal, settled_threads, workers_settle
from velmora_core import engine
from velmora_core.jobs import tensor as tensor_job

ALL = len(os.sched_getaffinity(0))
PAIRS = [(0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]  # zz, zy, zx, yy, yx, xx


def rng_volume(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def tensor_recipe(volume, sigma, rho, mode, cval=0.0, truncate=4.0, spacing=None):
    """The six smoothed products, as the recipe defines them: sigma and rho
    divided by the spacing, each gradient divided by its axis's spacing in
    float64 and rounded once."""
    v = np.asarray(volume).astype(np.float32)
    size = np.broadcast_to(np.float64(1) if spacing is None else np.asarray(spacing, np.float64), 3)
    sigma, rho = np.broadcast_to(sigma, 3) / size, np.broadcast_to(rho, 3) / size
    grads = []
    for axis in range(3):
        g = ndi.gaussian_filter(
            v,
            sigma,
            order=np.eye(3, dtype=int)[axis],
            mode=mode,
            cval=cval,
            truncate=truncate,
            output=np.float32,
        )
        if spacing is not None:
            g = (g.astype(np.float64) / size[axis]).astype(np.float32)
        grads.append(g)
    return [
        ndi.gaussian_filter(
            grads[i] * grads[j], rho, mode=mode, cval=cval, truncate=truncate, output=np.float32
        )
        for i, j in PAIRS
    ]


def recipe(volume, sigma, rho, mode, **kw):
    return vn.symmetric_eigen(*tensor_recipe(volume, sigma, rho, mode, **kw), threads=1)


# shape, sigma, rho, mode, truncate, spacing
CASES = {
    "reflect": ((20, 17, 19), 1.0, 2.0, "reflect", 4.0, None),
    "mirror-per-axis": ((23, 9, 14), (1.5, 1.0, 0.7), (2.0, 1.2, 1.0), "mirror", 4.0, None),
    "nearest-skipped-axes": ((7, 12, 13), (0.0, 1.2, 2.0), (1.0, 0.0, 1.0), "nearest", 4.0, None),
    "wrap": ((25, 8, 9), 1.3, 1.5, "wrap", 3.0, None),
    "wrap-rho-beyond-axis": ((5, 9, 9), 1.0, 3.0, "wrap", 4.0, None),
    "constant": ((16, 10, 11), 1.0, 2.5, "constant", 4.0, None),
    "mode-per-axis": ((12, 10, 11), 1.2, 1.0, ("wrap", "nearest", "constant"), 4.0, None),
    "grid-alias": ((12, 10, 11), 1.2, 1.0, "grid-mirror", 4.0, None),
    "radii-beyond-volume": ((3, 30, 4), 1.5, 2.5, "reflect", 4.0, None),
    "spacing-1-1-3": ((18, 14, 9), 1.5, 3.0, "reflect", 4.0, (1.0, 1.0, 3.0)),
    "spacing-scalar-constant": ((14, 12, 10), 0.5, 1.0, "constant", 4.0, 0.4),
}


@pytest.mark.parametrize("threads", [1, 2, ALL], ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("thin_slabs", [False, True], ids=["thick-slabs", "thin-slabs"])
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_equals_the_whole_volume_recipe(case, thin_slabs, threads, monkeypatch):
    shape, sigma, rho, mode, truncate, spacing = CASES[case]
    volume = (rng_volume(shape, 3) * 100).astype(np.int16)  # cast as the recipe casts
    # As many threads as asked, small as the volume is (so two lanes).
    monkeypatch.setattr(engine, "THREAD_COST", 1)
    if thin_slabs:
        # Scratch of a few planes: slabs of one plane, gradients carried
        # between slabs over windows far thicker than the slab.
        monkeypatch.setattr(engine, "MIN_SCRATCH", 1)
    kw = dict(mode=mode, cval=0.5, truncate=truncate, spacing=spacing)
    expected_values, expected_vectors = recipe(volume, sigma, rho, **kw)
    values, vectors = vn.structure_tensor_eigen(volume, sigma, rho, threads=threads, **kw)
    assert_bits_equal(values, expected_values)
    assert_bits_equal(vectors, expected_vectors)
    for which, k in (("smallest", 2), ("largest", 0)):
        values, vector = vn.structure_tensor_eigen(
            volume, sigma, rho, eigenvectors=which, threads=threads, **kw
        )
        assert vector.shape == (3,) + shape
        assert_bits_equal(values, expected_values)
        assert_bits_equal(vector, expected_vectors[k])
    values, none = vn.structure_tensor_eigen(
        volume, sigma, rho, eigenvectors=None, threads=threads, **kw
    )
    assert none is None
    assert_bits_equal(values, expected_values)


def test_two_lanes_with_slabs_of_a_few_planes(monkeypatch):
    # Each lane streams its half of the volume in slabs thinner than the
    # rho window, so gradients are carried within each lane.
    monkeypatch.setattr(engine, "MIN_SCRATCH", 200 * 12 * 12 * 4)
    monkeypatch.setattr(tensor_job, "GOOD_SLAB", 1)
    monkeypatch.setattr(tensor_job, "GOOD_HALO", 0)
    monkeypatch.setattr(engine, "THREAD_COST", 1)  # threads, so lanes, for a small volume
    volume = rng_volume((90, 12, 12), 4)
    assert tensor_job.plan(volume.shape, 8, 4, 0, 4) == (2, 7)
    assert tensor_job.plan(volume.shape, 8, 4, 0, 1) == (1, 27)
    for mode in ("reflect", "wrap"):
        expected_values, expected_vectors = recipe(volume, 1.0, 2.0, mode)
        values, vectors = vn.structure_tensor_eigen(volume, 1.0, 2.0, mode=mode, threads=4)
        assert_bits_equal(values, expected_values)
        assert_bits_equal(vectors, expected_vectors)


def test_scratch_fits_one_input():
    nz, ny, nx = 256, 64, 64
    lanes, slab = tensor_job.plan((nz, ny, nx), 16, 4, 3)
    plane = ny * nx * 4
    budget = max(engine.MIN_SCRATCH, 3 * nz * plane // 4)
    assert lanes * tensor_job.lane_planes(slab, 16, 4, 3) * plane <= budget


def fibres(shape, direction, spacing=(1.0, 1.0, 1.0), period=8.0):
    """Parallel fibres along `direction` (z, y, x, physical): a product of
    two cosines of the position across them, constant along them."""
    d = np.asarray(direction, np.float64)
    d /= np.linalg.norm(d)
    u = np.cross(d, [1.0, 0.0, 0.0] if abs(d[0]) < 0.9 else [0.0, 1.0, 0.0])
    u /= np.linalg.norm(u)
    w = np.cross(d, u)
    pos = np.stack(
        np.meshgrid(*[np.arange(n) * s for n, s in zip(shape, spacing)], indexing="ij"), axis=-1
    )
    k = 2 * np.pi / period
    return (np.cos(k * pos @ u) * np.cos(k * pos @ w)).astype(np.float32), d


DIRECTIONS = {
    "x": (0, 0, 1),
    "oblique": (1, 1, 1),
    "shallow": (0.2, 0.5, 0.84),
    "zy": (0.8, -0.6, 0),
}


@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (1.0, 1.0, 3.0)], ids=["iso", "1x1x3"])
@pytest.mark.parametrize("direction", DIRECTIONS.values(), ids=list(DIRECTIONS))
def test_smallest_eigenvector_follows_the_fibres(direction, spacing):
    # Scales in physical units: along x (3 units a voxel) the gradient's
    # sigma is a voxel, and a fibre's period five voxels.
    iso = spacing[2] == 1
    shape, sigma, rho, period = (
        ((32, 32, 32), 1.5, 3.0, 9.0) if iso else ((48, 48, 16), 3.0, 4.5, 15.0)
    )
    volume, d = fibres(shape, direction, spacing, period)
    values, vectors = vn.structure_tensor_eigen(
        volume, sigma, rho, spacing=spacing, eigenvectors="smallest", mode="nearest"
    )
    # Away from the faces, where the window is whole.
    margin = [int(2.7 * (sigma + rho) / s) for s in spacing]
    core = vectors[(slice(None),) + tuple(slice(m, -m) for m in margin)]
    cos = np.abs(np.tensordot(d, core.astype(np.float64), axes=(0, 0)))
    assert np.degrees(np.arccos(np.minimum(cos, 1))).max() < 2.0
    assert (values[2] <= values[1]).all()


def test_eigenvalues_agree_with_structure_tensor_and_scikit_image():
    st = pytest.importorskip("structure_tensor")
    feature = pytest.importorskip("skimage.feature")
    volume, _ = fibres((24, 24, 24), (1, 2, 3), period=7.0)
    volume += 0.3 * rng_volume(volume.shape, 5)
    values, vectors = vn.structure_tensor_eigen(volume, 1.0, 2.5, mode="nearest")
    # The structure-tensor package: the same recipe in mode "nearest" (its
    # only mode), on a float32 volume in float32 throughout, with its tensor
    # ordered (xx, yy, zz, xy, xz, yz), x the last axis: the same bits.
    zz, zy, zx, yy, yx, xx = tensor_recipe(volume, 1.0, 2.5, "nearest")
    theirs = st.structure_tensor_3d(volume, 1.0, 2.5)
    assert_bits_equal(theirs, np.stack([xx, yy, zz, yx, zx, zy]))
    # Its analytic solver, in float64, against the decomposition: values
    # within float32 rounding of the tensor's norm, and the smallest
    # eigenvector (x, y, z order) up to sign where its eigenvalue stands apart.
    their_values, their_vector = st.eig_special_3d(theirs.astype(np.float64))
    norm = np.abs(values).max(axis=0)
    assert (np.abs(their_values - values) <= 1e-5 * norm).all()
    apart = (values[1] - values[2]) > 0.05 * norm
    dots = np.abs((their_vector[::-1] * vectors[2]).sum(axis=0))
    assert apart.mean() > 0.5 and (dots[apart] > 1 - 1e-4).all()
    # scikit-image: its structure_tensor differentiates with Sobel (no
    # sigma), smooths with its `sigma` (our rho) in mode "constant" and orders
    # the tensor (zz, zy, zx, yy, yx, xx) ('rc'); so its eigenvalues are
    # compared on our tensor, and its own tensor only for its order.
    skimage_values = feature.structure_tensor_eigenvalues([zz, zy, zx, yy, yx, xx])
    assert (np.abs(skimage_values - values) <= 1e-5 * norm).all()
    sobel = feature.structure_tensor(volume.astype(np.float64), sigma=2.5, mode="nearest")
    assert np.allclose(
        sobel[1],
        ndi.gaussian_filter(
            ndi.sobel(volume.astype(np.float64), 0, mode="nearest")
            * ndi.sobel(volume.astype(np.float64), 1, mode="nearest"),
            2.5,
            mode="nearest",
        ),
    )


def test_a_large_radius_on_a_thin_wrapped_axis():
    # rho's radius, 80 planes, is twenty times the axis: planes by index
    # modulo the axis, the products' window the axis itself.
    v = rng_volume((4, 10, 10), 6)
    expected = recipe(v, (1.0, 1.0, 1.0), (20.0, 1.0, 1.0), "wrap")[0]
    values, _ = vn.structure_tensor_eigen(
        v, 1.0, (20.0, 1.0, 1.0), mode="wrap", eigenvectors=None, threads=2
    )
    assert_bits_equal(values, expected)


def test_an_error_in_a_pass_reaches_the_caller_and_no_thread_stays(monkeypatch):
    from velmora_core import gaussian

    calls = []
    real = gaussian.gaussian_pass_each

    def failing(*args):
        # The second lane's products' z passes, with both lanes running.
        calls.append(args[2])
        if args[2] == 0 and len(calls) > 1:
            raise RuntimeError("a pass failed")
        real(*args)

    monkeypatch.setattr(gaussian, "gaussian_pass_each", failing)
    monkeypatch.setattr(engine, "THREAD_COST", 1)
    tasks = settled_threads()
    with pytest.raises(RuntimeError, match="a pass failed"):
        vn.structure_tensor_eigen(rng_volume((40, 16, 16), 7), 1.0, 2.0, threads=4)
    assert workers_settle(tasks) == (0, 0)
