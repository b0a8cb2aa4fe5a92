"""Vesselness and the Hessian in physical units: analytic Gaussian tubes of
known width and direction (scale and direction recovered, responses uniform
across orientations), an independent float64 evaluation of each measure's
formula on the zero-sum Hessian built here from scipy's passes, flat data,
NaN, the order of the scales, threads and slabs, scikit-image at one scale."""

import math

import numpy as np
import pytest
from scipy import ndimage as ndi

import velmora_ndimage as vn
from support import assert_bits_equal
from velmora_core import engine

ORDERS = [(2, 0, 0), (1, 1, 0), (1, 0, 1), (0, 2, 0), (0, 1, 1), (0, 0, 2)]
METHODS = ("frangi", "sato", "meijering", "jerman")


def tube(shape, width, direction, spacing=(1.0, 1.0, 1.0), centre=None):
    """exp(-d**2 / (2 width**2)), d the physical distance of each voxel
    centre from the line through `centre` (physical; default the middle)
    along `direction` (z, y, x)."""
    u = np.asarray(direction, np.float64) / np.linalg.norm(direction)
    grid = np.indices(shape).astype(np.float64)
    sizes = np.asarray(spacing, np.float64)[:, None, None, None]
    c = (
        (np.asarray(shape, np.float64)[:, None, None, None] - 1) / 2 * sizes
        if centre is None
        else np.asarray(centre, np.float64)[:, None, None, None]
    )
    p = grid * sizes - c
    along = np.tensordot(u, p, 1)
    d2 = (p * p).sum(0) - along * along
    return np.exp(-d2 / (2 * width * width)).astype(np.float32)


def direction_of(angle_deg):
    """A unit vector at `angle_deg` to the x axis, tilted out of every axis."""
    a = math.radians(angle_deg)
    return np.array([math.sin(a) * 0.6, math.sin(a) * 0.8, math.cos(a)])


def angle(u, v):
    c = abs(float(np.dot(u, v))) / (np.linalg.norm(u) * np.linalg.norm(v))
    return math.degrees(math.acos(min(1.0, c)))


# Hessian in physical units ------------------------------------------------


def test_hessian_eigen_spacing_is_the_documented_recipe():
    volume = np.random.default_rng(3).random((14, 15, 16), dtype=np.float32)
    spacing = (0.7, 1.3, 2.1)
    values, vectors = vn.hessian_eigen(volume, 2.0, spacing=spacing, threads=3)
    parts = []
    for o in ORDERS:
        c = ndi.gaussian_filter(volume, [2.0 / s for s in spacing], order=o, output=np.float32)
        d = 1.0
        for s, k in zip(spacing, o):
            d = d * s**k if k else d
        parts.append((c.astype(np.float64) / d).astype(np.float32))
    expected_values, expected_vectors = vn.symmetric_eigen(*parts)
    assert_bits_equal(values, expected_values)
    assert_bits_equal(vectors, expected_vectors)


def test_hessian_eigen_direction_in_physical_units():
    """A tube at 30 degrees to the x axis sampled at 1x1x1 and at 3x1x1
    (z, y, x): with spacing the axis found matches within a degree; read as
    voxels, it does not."""
    u = direction_of(30)
    shape_iso, shape_aniso = (45, 45, 45), (15, 45, 45)
    iso = tube(shape_iso, 3.0, u)
    aniso = tube(
        shape_aniso,
        3.0,
        u,
        spacing=(3.0, 1.0, 1.0),
        centre=((shape_aniso[0] - 1) / 2 * 3.0, 22.0, 22.0),
    )

    def axis(volume, spacing, at):
        values, vectors = vn.hessian_eigen(volume, 3.0, spacing=spacing)
        k = int(np.argmin(np.abs(values[(slice(None),) + at])))
        return vectors[(k, slice(None)) + at]

    truth = axis(iso, None, (22, 22, 22))
    assert angle(truth, u) < 1.0
    assert angle(axis(aniso, (3.0, 1.0, 1.0), (7, 22, 22)), truth) < 1.0
    assert angle(axis(aniso, None, (7, 22, 22)), truth) > 5.0


# The measures against independent formulas ------------------------------


def zero_sum_eigen(volume, sigma, spacing=(1.0, 1.0, 1.0)):
    """Eigenvalues and vectors of the zero-sum Hessian, built from scipy's
    1-D passes: a second derivative as two first-derivative passes at
    sigma / sqrt(2), every axis passed, then divided by the spacings."""
    voxel = [sigma / s for s in spacing]
    parts = []
    for o in ORDERS:
        data = volume
        for axis, k in enumerate(o):
            out = np.empty(volume.shape, np.float32)
            if k == 2:
                half = voxel[axis] / math.sqrt(2.0)
                ndi.gaussian_filter1d(data, half, axis, 1, out)
                ndi.gaussian_filter1d(out.copy(), half, axis, 1, out)
            else:
                ndi.gaussian_filter1d(data, voxel[axis], axis, k, out)
            data = out
        d = 1.0
        for s, k in zip(spacing, o):
            for _ in range(k):
                d = d * s
        parts.append((data.astype(np.float64) / d).astype(np.float32) if d != 1.0 else data)
    return vn.symmetric_eigen(*parts)


def formula(method, values, sigma, constant, tau=0.5, alpha=0.5, beta=0.5):
    """The paper formula, float64, on eigenvalues of H (bright structures):
    lambda sorted by magnitude, of sigma**2 H, signs flipped."""
    m = -values.astype(np.float64) * sigma**2
    m = np.take_along_axis(m, np.argsort(np.abs(m), axis=0), axis=0)
    l1, l2, l3 = m
    ok = (l2 > 0) & (l3 > 0)
    with np.errstate(all="ignore"):
        if method == "frangi":
            ra, rb = l2 / l3, np.abs(l1) / np.sqrt(l2 * l3)
            s2 = l1**2 + l2**2 + l3**2
            v = (
                (1 - np.exp(-(ra**2) / (2 * alpha**2)))
                * np.exp(-(rb**2) / (2 * beta**2))
                * (1 - np.exp(-s2 / (2 * constant**2)))
            )
            return np.where(ok, v, 0)
        if method == "sato":
            return np.where(ok, np.sqrt(l2 * l3), 0)
        if method == "meijering":
            mod = np.stack([l1 - (l2 + l3) / 4, l2 - (l1 + l3) / 4, l3 - (l1 + l2) / 4])
            top = np.take_along_axis(mod, np.abs(mod).argmax(0)[None], 0)[0]
            return np.maximum(top, 0)  # before the volume-wide normalisation
        rho = np.where(l3 > tau * constant, l3, np.where(l3 > 0, tau * constant, 0))
        v = l2**2 * (rho - l2) * (3 / (l2 + rho)) ** 3
        return np.where((l2 <= 0) | (rho <= 0), 0, np.where(l2 >= rho / 2, 1, v))


@pytest.mark.parametrize("method", METHODS)
def test_single_scale_equals_the_formula(method):
    spacing = (1.5, 1.0, 0.8)
    volume = tube((24, 28, 30), 2.5, direction_of(40), spacing) + 0.05 * np.random.default_rng(
        5
    ).standard_normal((24, 28, 30)).astype(np.float32)
    sigma = 2.0
    values, _ = zero_sum_eigen(volume, sigma, spacing)
    m = -values.astype(np.float64) * sigma**2
    constant = {
        "frangi": np.sqrt((m**2).sum(0)).max() / 2,
        "jerman": np.take_along_axis(m, np.abs(m).argsort(0), 0)[2].max(),
    }.get(method)
    expected = formula(method, values, sigma, constant)
    if method == "meijering":
        expected = expected / expected.max()
    response = vn.vesselness(volume, [sigma], method=method, spacing=spacing, threads=3)
    # Frangi's gamma is taken from the matrix entries, the formula's from
    # the eigenvalues: equal to float32 rounding.
    np.testing.assert_allclose(response, expected.astype(np.float32), rtol=2e-6, atol=2e-7)


def test_dark_structures_are_the_negated_volume():
    volume = tube((20, 22, 24), 2.0, direction_of(20))
    for method in METHODS:
        assert_bits_equal(
            vn.vesselness(1 - volume, [1.5, 2.5], method=method, bright=False),
            vn.vesselness(volume - 1, [1.5, 2.5], method=method),
        )


SKIMAGE = {
    # Same Hessian up to the kernels (scipy's sampled second derivative
    # there, two first-derivative passes here), so equal to about 1e-4 on
    # the tube away from the faces. scikit-image has no sigma**2 in frangi
    # (gamma given in its units: ours times sigma**2), sato as here, and
    # meijering with the weight -1/4 given (its default is +1/4).
    "frangi": (
        lambda f, v, s: f.frangi(v, [s], gamma=0.1, black_ridges=False),
        {"gamma": 0.1 * 2.0**2},
    ),
    "frangi-gamma-none": (lambda f, v, s: f.frangi(v, [s], black_ridges=False), {}),
    "sato": (lambda f, v, s: f.sato(v, [s], black_ridges=False), {"method": "sato"}),
    "meijering": (
        lambda f, v, s: f.meijering(v, [s], alpha=-0.25, black_ridges=False),
        {"method": "meijering"},
    ),
}


@pytest.mark.parametrize("case", SKIMAGE, ids=list(SKIMAGE))
def test_single_scale_agrees_with_scikit_image(case):
    filters = pytest.importorskip("skimage.filters")
    theirs_call, ours_args = SKIMAGE[case]
    volume = tube((40, 40, 40), 2.0, [1.0, 0.5, 0.3])
    ours = vn.vesselness(volume, [2.0], **ours_args)
    theirs = theirs_call(filters, volume, 2.0)
    inner = (slice(10, -10),) * 3
    on_tube = ours[inner] > 0.2 * ours.max()
    assert on_tube.sum() > 100
    np.testing.assert_allclose(ours[inner][on_tube], theirs[inner][on_tube], rtol=5e-4)


# Tubes: scale, direction, uniformity ----------------------------------------

SQRT2_SCALES = [2 ** (k / 2) for k in range(-1, 7)]  # 0.71 to 5.66

LARGE_SCALES = [2 ** (k / 2) for k in range(3, 9)]  # 2.83 to 16

RADII = {
    # width (physical), shape, spacing, scales
    "w1-voxels": (1.0, (32, 32, 32), None, SQRT2_SCALES),
    "w2-voxels": (2.0, (32, 32, 32), None, SQRT2_SCALES),
    "w4-voxels": (4.0, (48, 48, 48), None, SQRT2_SCALES),
    "w8-voxels": (8.0, (64, 64, 64), None, LARGE_SCALES),
    "w1.2-lightsheet": (1.2, (24, 48, 48), (1.4, 0.4, 0.4), SQRT2_SCALES),
    "w2.5-lightsheet": (2.5, (32, 64, 64), (1.4, 0.4, 0.4), SQRT2_SCALES),
}


@pytest.mark.parametrize("case", RADII, ids=list(RADII))
def test_scale_map_recovers_the_width(case):
    """A Gaussian tube of width w: the scale-normalised response peaks at
    sigma = w, so the winning scale is within one step of the list."""
    width, shape, spacing, scales = RADII[case]
    sizes = (1.0, 1.0, 1.0) if spacing is None else spacing
    volume = tube(shape, width, direction_of(35), sizes)
    response, index, towards = vn.vesselness(
        volume, scales, spacing=spacing, scale=True, direction=True
    )
    centre = tuple(n // 2 for n in shape)
    found = scales[index[centre]]
    assert abs(math.log2(found / width)) <= 0.5 + 1e-9, (found, width)
    assert angle(towards[(slice(None),) + centre], direction_of(35)) < 2.0
    assert response[centre] > 0.5


@pytest.mark.parametrize("method", ["frangi", "jerman"])
def test_centreline_response_is_uniform_across_orientations(method):
    responses = []
    for deg in (0, 20, 45, 70, 90):
        volume = tube((32, 32, 32), 2.0, direction_of(deg))
        responses.append(vn.vesselness(volume, [1.4, 2.0, 2.8], method=method)[16, 16, 16])
    assert (max(responses) - min(responses)) / max(responses) < 0.05, responses


def test_order_of_sigmas_changes_nothing():
    volume = tube((24, 26, 28), 2.0, direction_of(50)) + 0.1 * np.random.default_rng(7).random(
        (24, 26, 28), dtype=np.float32
    )
    sigmas = [1.0, 3.0, 2.0, 1.5]
    r, s, d = vn.vesselness(volume, sigmas, scale=True, direction=True)
    r2, s2, d2 = vn.vesselness(volume, sigmas[::-1], scale=True, direction=True)
    assert_bits_equal(r, r2)
    assert_bits_equal(d, d2)
    won = r > 0
    assert np.array_equal(np.take(sigmas, s)[won], np.take(sigmas[::-1], s2)[won])
    assert np.all(s[r == 0] == 0) and np.all(d[:, r == 0] == 0)


@pytest.mark.parametrize(
    "threads, thin",
    [(1, False), (3, True), (None, False)],
    ids=["one-thread", "three-thin-slabs", "all"],
)
@pytest.mark.parametrize("method", METHODS)
def test_same_bits_for_threads_and_slabs(method, threads, thin, monkeypatch):
    volume = (np.random.default_rng(9).random((21, 18, 19)) * 100).astype(np.int16)
    reference = vn.vesselness(
        volume, [0.8, 1.7], method=method, mode="wrap", threads=2, scale=True, direction=True
    )
    if thin:
        monkeypatch.setattr(engine, "MIN_SCRATCH", 1)  # slabs of one plane
    result = vn.vesselness(
        volume, [0.8, 1.7], method=method, mode="wrap", threads=threads, scale=True, direction=True
    )
    for a, b in zip(result, reference):
        assert_bits_equal(a, b) if a.dtype == np.float32 else np.testing.assert_array_equal(a, b)


# Flat data and NaN ------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
def test_flat_data(method):
    """A constant gives exactly 0; adding one changes the response by
    float32 rounding only."""
    assert not vn.vesselness(
        np.full((20, 20, 20), -1024.0, np.float32), [1.0, 2.0], method=method
    ).any()
    volume = tube((24, 24, 24), 2.0, direction_of(60))
    base = vn.vesselness(volume, [1.0, 2.0], method=method)
    shifted = vn.vesselness(volume + np.float32(1000.0), [1.0, 2.0], method=method)
    assert np.abs(shifted - base).max() < 1e-3 * base.max()


def test_nan_poisons_only_the_support():
    volume = tube((30, 20, 20), 2.0, direction_of(10))
    volume[5, 10, 10] = np.nan
    sigma = 1.0
    response = vn.vesselness(volume, [sigma])
    reach = max(round(4 * sigma), 2 * round(4 * sigma / math.sqrt(2)))
    assert np.isnan(response[5, 10, 10])
    assert not np.isnan(response[5 + reach + 1 :]).any()
