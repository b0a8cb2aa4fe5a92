"""The compiled Gaussian passes give scipy.ndimage's bits: gaussian_filter1d
on float32 input and output for every mode, derivative order, axis and
instruction-set path, radii beyond the axis, lines of one voxel, outputs
that are the input or strided views; the y and x passes in one go equal
scipy's two; and the correlation under them equals scipy.ndimage.correlate1d
for weights of every pairing."""

import numpy as np
import pytest
from scipy import ndimage as ndi

from support import assert_bits_equal
from velmora_core import kernels, passes

MODES = ["reflect", "mirror", "nearest", "wrap", "constant"]
CVAL = 0.3  # not a float32 value: scipy extends with it as a double


def rng_volume(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def scipy_pass(volume, sigma, axis, order, mode, truncate=4.0):
    return ndi.gaussian_filter1d(
        volume, sigma, axis, order, np.empty_like(volume), mode, CVAL, truncate
    )


def assert_every_pass(volume, sigma, mode, isa, truncate=4.0, threads=1):
    for axis in range(3):
        for order in range(3):
            got = passes.gaussian_filter1d(
                volume, sigma, axis, order, None, mode, CVAL, truncate, threads=threads, isa=isa
            )
            expected = scipy_pass(volume, sigma, axis, order, mode, truncate)
            try:
                assert_bits_equal(got, expected)
            except AssertionError as exc:
                raise AssertionError(f"axis {axis}, order {order}: {exc}") from None


# (shape, sigma, truncate): lines that end within a vector, cross a gathered
# block of 64 columns or fill it exactly; radii of 0 (one weight), 1, 8 and
# beyond every axis (scipy's extension then repeats); axes of one voxel.
CASES = {
    "odd-sizes": ((9, 13, 37), 1.5, 4.0),
    "sigma-2": ((20, 18, 33), 2.0, 4.0),
    "block-edges": ((5, 6, 129), 1.0, 4.0),
    "narrow-rows": ((11, 10, 7), 0.8, 4.0),
    "radius-0": ((4, 5, 6), 1.0, 0.2),
    "radius-1": ((4, 5, 17), 0.3, 4.0),
    "radius-beyond-axes": ((3, 5, 2), 7.0, 4.0),
    "one-voxel-axes": ((1, 1, 7), 2.0, 4.0),
    "one-voxel": ((1, 1, 1), 1.2, 4.0),
    "one-voxel-rows": ((6, 5, 1), 1.2, 4.0),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_passes_equal_scipy(case, mode, isa):
    shape, sigma, truncate = CASES[case]
    assert_every_pass(rng_volume(shape, 1), sigma, mode, isa, truncate)


@pytest.mark.parametrize("mode", ["reflect", "constant"])
def test_threads_share_the_lines_alike(mode):
    assert_every_pass(rng_volume((7, 9, 70), 2), 1.7, mode, "auto", threads=3)


def test_special_values_go_through_as_in_scipy(isa):
    v = rng_volume((6, 7, 40), 3)
    v[2, 3, 5], v[4, 1, 30], v[0, 6, 17] = np.nan, np.inf, -np.inf
    v[5, 5, 33], v[1, 2, 3] = -0.0, 1e-40  # a negative zero, a denormal
    v[3, 4, 20] = 3e38
    assert_every_pass(v, 1.3, "mirror", "auto")


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_output_may_be_the_input(axis, isa):
    v = rng_volume((8, 9, 70), 4)
    expected = scipy_pass(v, 1.8, axis, 1, "wrap")
    passes.gaussian_filter1d(v, 1.8, axis, 1, v, "wrap", CVAL, isa=isa)
    assert_bits_equal(v, expected)


@pytest.mark.parametrize("axis", [0, 1, 2])
def test_views_with_dense_rows_are_read_and_written_in_place(axis):
    # As the slab engine passes them: a range of rows of every plane, into
    # the same range of a larger array; and a reversed view.
    v = rng_volume((10, 12, 21), 5)
    out = np.full((10, 12, 21), 7.0, np.float32)
    passes.gaussian_filter1d(v[:, 3:9], 1.4, axis, 2, out[:, 3:9], "nearest", CVAL)
    assert_bits_equal(out[:, 3:9], scipy_pass(v[:, 3:9], 1.4, axis, 2, "nearest"))
    assert np.all(out[:, :3] == 7.0) and np.all(out[:, 9:] == 7.0)
    flipped = v[::-1, :, :]
    assert_bits_equal(
        passes.gaussian_filter1d(flipped, 1.4, axis, 0, None, "reflect", CVAL),
        scipy_pass(np.ascontiguousarray(flipped), 1.4, axis, 0, "reflect"),
    )


def test_an_output_overlapping_the_input_elsewhere_reads_the_input_first():
    buffer = rng_volume((9, 8, 30), 6)
    src, dst = buffer[:8], buffer[1:]
    expected = scipy_pass(src.copy(), 1.1, 0, 0, "reflect")
    passes.gaussian_filter1d(src, 1.1, 0, 0, dst, "reflect", CVAL)
    assert_bits_equal(dst, expected)


def test_a_skipped_sigma_copies():
    v = rng_volume((3, 4, 5), 7)
    assert_bits_equal(passes.gaussian_filter1d(v, 1e-16, 1, 2), v)


# (shape, (sigma_y, sigma_x), (mode_y, mode_x)): rows within a vector and
# beyond a gathered block, radii beyond the plane, a skipped axis.
YX_CASES = {
    "odd-sizes": ((4, 13, 37), (1.5, 2.0), ("reflect", "mirror")),
    "wide-rows": ((2, 9, 131), (0.7, 1.2), ("wrap", "constant")),
    "radius-beyond-plane": ((3, 4, 3), (3.0, 4.5), ("nearest", "wrap")),
    "one-voxel-rows": ((3, 6, 1), (1.0, 1.0), ("mirror", "reflect")),
    "y-skipped": ((3, 7, 20), (0.0, 1.3), ("reflect", "reflect")),
    "x-skipped": ((3, 7, 20), (1.3, 0.0), ("constant", "reflect")),
}


@pytest.mark.parametrize("case", YX_CASES, ids=list(YX_CASES))
def test_the_y_then_x_passes_equal_scipys_two(case, isa):
    shape, (sy, sx), (my, mx) = YX_CASES[case]
    v = rng_volume(shape, 11)
    for oy, ox in [(0, 0), (1, 0), (0, 1), (2, 0), (1, 1), (0, 2)]:
        expected = v if sy == 0 else scipy_pass(v, sy, 1, oy, my)
        expected = expected if sx == 0 else scipy_pass(expected, sx, 2, ox, mx)
        got = passes.gaussian_filter_yx(v, sy, oy, sx, ox, None, my, mx, CVAL, isa=isa)
        try:
            assert_bits_equal(got, expected)
        except AssertionError as exc:
            raise AssertionError(f"orders {oy}, {ox}: {exc}") from None


def test_the_y_then_x_passes_in_place_and_on_threads():
    v = rng_volume((6, 11, 45), 12)
    expected = scipy_pass(scipy_pass(v, 1.6, 1, 1, "reflect"), 0.9, 2, 2, "wrap")
    assert_bits_equal(
        passes.gaussian_filter_yx(v, 1.6, 1, 0.9, 2, None, "reflect", "wrap", CVAL, threads=3),
        expected,
    )
    passes.gaussian_filter_yx(v, 1.6, 1, 0.9, 2, v, "reflect", "wrap", CVAL)
    assert_bits_equal(v, expected)


def perturbed(w, eps):
    """w with its right half moved by `eps` (relative to DBL_EPSILON)."""
    w = np.array(w, np.float64)
    w[len(w) // 2 + 1 :] += eps * np.finfo(np.float64).eps
    return w


def mirrored(half, sign):
    """Odd weights from their left half and centre, the right half sign times
    the left."""
    half = np.asarray(half, np.float64)
    return np.concatenate([half, sign * half[-2::-1]])


# Weights of each pairing scipy tells apart, and near its thresholds. Sums
# in another order round differently in double, but that shows in float32
# only where the double result lies next to a float32 rounding boundary:
# almost never for weights of 53 random bits (nor for the Gaussian's), for
# one output in a thousand with weights of one decimal, as here.
LONG = np.round(np.random.default_rng(8).standard_normal(21), 1)
WEIGHTS = {
    "one": [1.0],
    "symmetric": [0.1, 0.2, 0.4, 0.2, 0.1],
    "antisymmetric": [-0.3, -0.1, 0.0, 0.1, 0.3],
    "general": [0.5, -0.25, 1.0, 0.125, 0.3, -0.7, 0.2],
    "symmetric-within-eps": perturbed([0.1, 0.2, 0.4, 0.2, 0.1], 0.75),
    "not-symmetric-past-eps": perturbed([0.1, 0.2, 0.4, 0.2, 0.1], 1.5),
    "antisymmetric-within-eps": perturbed([-0.3, -0.1, 0.0, 0.1, 0.3], 0.75),
    "long-symmetric": mirrored(LONG, 1),
    "long-antisymmetric": mirrored(np.append(LONG[:-1], 0.0), -1),
    "long-general": np.round(np.random.default_rng(9).standard_normal(41), 1),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("name", WEIGHTS, ids=list(WEIGHTS))
def test_correlation_equals_scipy_correlate1d(name, mode, isa):
    w = np.asarray(WEIGHTS[name], np.float64)
    v = rng_volume((7, 11, 45), 9)
    for axis in range(3):
        out = np.empty_like(v)
        kernels.correlate1d(v, w, axis, out, kernels.Border[mode], CVAL, 2, isa)
        assert_bits_equal(out, ndi.correlate1d(v, w, axis, np.empty_like(v), mode, CVAL))


@pytest.mark.parametrize(
    "first, count",
    [(0, 4), (3, 5), (9, 3), (0, 12), (11, 1)],
    ids=["head", "middle", "tail", "whole", "last"],
)
@pytest.mark.parametrize("mode", ["reflect", "wrap", "constant"])
def test_outputs_from_a_position_are_those_of_the_whole_pass(first, count, mode, isa):
    # A slab's own planes of a pass over its window: the whole pass's values
    # at first to first + count - 1, along every axis.
    volume = rng_volume((12, 12, 12), 4)
    for axis in range(3):
        for order in range(3):
            shape = [12, 12, 12]
            shape[axis] = count
            out = np.full(shape, np.nan, np.float32)
            passes.along(volume, 1.7, axis, order, out, mode, CVAL, 4.0, 2, isa, first)
            whole = np.take(
                scipy_pass(volume, 1.7, axis, order, mode), range(first, first + count), axis
            )
            assert_bits_equal(out, whole)


# (first, count, sigma): the whole pass, a window's own positions, and a
# skipped sigma (the product itself)
PRODUCTS = {"whole": (0, 12, 1.7), "own-positions": (3, 5, 4.0), "skipped": (2, 7, 0.0)}


@pytest.mark.parametrize("case", PRODUCTS, ids=list(PRODUCTS))
@pytest.mark.parametrize("mode", ["reflect", "wrap", "constant"])
def test_a_pass_over_a_product_is_the_pass_over_numpys_product(case, mode, isa):
    # The product's samples are the float32 products NumPy makes, NaN and
    # Inf among them, at the faces (the border's samples) too.
    first, count, sigma = PRODUCTS[case]
    a, b = rng_volume((12, 12, 12), 5), rng_volume((12, 12, 12), 6) * 1e3
    a[0, 0, 0], b[11, 5, 3], a[4, 11, 7] = np.nan, np.inf, 1e30
    for axis in range(3):
        shape = [12, 12, 12]
        shape[axis] = count
        out = np.full(shape, np.nan, np.float32)
        passes.along(a, sigma, axis, 1, out, mode, CVAL, 4.0, 3, isa, first, factor=b)
        product = np.multiply(a, b)
        expected = product if sigma == 0 else scipy_pass(product, sigma, axis, 1, mode)
        assert_bits_equal(out, np.take(expected, range(first, first + count), axis))


def test_a_factor_must_match_the_input_and_stay_apart_from_the_output():
    a = rng_volume((4, 5, 6))
    out = np.empty_like(a)
    w = np.ones(3)
    with pytest.raises(ValueError, match="factor must have the input's shape"):
        kernels.correlate1d(
            a, w, 0, out, kernels.Border.reflect, 0.0, 1, factor=rng_volume((4, 5, 7))
        )
    with pytest.raises(ValueError, match="factor must share no memory with output"):
        kernels.correlate1d(a, w, 0, out, kernels.Border.reflect, 0.0, 1, factor=out)


# A list of entries is one team's work: each entry gets the bits of its own
# call, each of its own derivative order. (axis, first, count, with a
# factor); None: the y-x passes in place.
BATCHES = {
    "z-products-own-positions": (0, 3, 5, True),
    "y-whole": (1, 0, 12, False),
    "x-products": (2, 2, 7, True),
    "yx-in-place": None,
}
ORDERS = [0, 1, 2, 1]


@pytest.mark.parametrize("case", BATCHES, ids=list(BATCHES))
def test_a_list_gives_each_entry_the_bits_of_its_own_call(case):
    inputs = [rng_volume((12, 12, 12), 20 + k) for k in range(4)]
    factors = [rng_volume((12, 12, 12), 30 + k) for k in range(4)]
    inputs[2][5, 5, 5] = np.nan
    if BATCHES[case] is None:
        orders = [(o, 1 - o % 2) for o in ORDERS]
        expected = []
        for data, order in zip(inputs, orders):
            single = data.copy()
            passes.yx(single, (1.3, 2.1), order, single, ("reflect", "wrap"), CVAL, 4.0, 1)
            expected.append(single)
        got = [data.copy() for data in inputs]
        passes.yx_each(got, (1.3, 2.1), orders, got, ("reflect", "wrap"), CVAL, 4.0, 5)
    else:
        axis, first, count, product = BATCHES[case]
        shape = [12, 12, 12]
        shape[axis] = count
        expected = []
        for data, factor, order in zip(inputs, factors, ORDERS):
            out = np.empty(shape, np.float32)
            passes.along(
                data,
                1.7,
                axis,
                order,
                out,
                "nearest",
                CVAL,
                4.0,
                1,
                first=first,
                factor=factor if product else None,
            )
            expected.append(out)
        got = [np.full(shape, np.nan, np.float32) for _ in inputs]
        passes.along_each(
            inputs,
            1.7,
            axis,
            ORDERS,
            got,
            "nearest",
            CVAL,
            4.0,
            5,
            first,
            factors if product else None,
        )
    for k, (g, e) in enumerate(zip(got, expected)):
        try:
            assert_bits_equal(g, e)
        except AssertionError as exc:
            raise AssertionError(f"entry {k}: {exc}") from None


def _list_refusals():
    a, b = rng_volume((4, 5, 6), 1), rng_volume((4, 5, 6), 2)
    out = [np.zeros_like(a), np.zeros_like(a)]
    return {
        "fewer-outputs": ([a, b], out[:1], None, ValueError, "lists of as many arrays"),
        "fewer-factors": ([a, b], out, [a], ValueError, "lists of as many arrays"),
        "shapes-differ": (
            [a, rng_volume((4, 5, 7))],
            [out[0], np.zeros((4, 5, 7), np.float32)],
            None,
            ValueError,
            "share one shape and strides",
        ),
        "output-over-another-input": (
            [a, out[0]],
            out,
            None,
            ValueError,
            "output 0 of the list must share no memory with entry 1",
        ),
        "not-an-array": ([a, b.tolist()], out, None, TypeError, "numpy.ndarray or a list"),
        "fewer-weights": ([a, b], out, None, ValueError, "weights must be one array, or a list"),
    }


@pytest.mark.parametrize("case", list(_list_refusals()))
def test_a_list_is_refused_before_any_output_is_written(case):
    inputs, outputs, factors, error, text = _list_refusals()[case]
    weights = [np.ones(3)] if case == "fewer-weights" else np.ones(3)
    with pytest.raises(error, match=text):
        kernels.correlate1d(
            inputs, weights, 0, outputs, kernels.Border.reflect, 0.0, 2, factor=factors
        )
    assert not any(o.any() for o in outputs)
