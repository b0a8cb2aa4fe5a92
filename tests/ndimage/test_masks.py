"""Masked moving average and variance in velmora_ndimage: against an
independent float32 NumPy reference that skips the cells that are out, in
the element's C order, on every compiled path and border mode; masked-out
samples never touch a result; nan_policy; the mask's refusals are in
test_ndimage.py's table."""

import numpy as np
import pytest

import velmora_ndimage as vn
from support import assert_bits_equal, bits
from support.reference import masked_reference
from velmora_core import kernels

PADS = {
    "reflect": "symmetric",
    "mirror": "reflect",
    "nearest": "edge",
    "wrap": "wrap",
    "constant": "constant",
}
CVAL = 0.3
SHAPE = (6, 9, 37)  # x wider than two AVX-512 vectors and not a multiple of one
# Rows of every vector width: wide ones, and rows narrower than a vector.
SHAPES = {"wide": SHAPE, "thin": (4, 5, 11)}


def rng_volume(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def ball_mask(shape):
    z, y, x = np.ogrid[tuple(slice(0, n) for n in shape)]
    c = [(n - 1) / 2 for n in shape]
    return (((z - c[0]) / 3) ** 2 + ((y - c[1]) / 4) ** 2 + ((x - c[2]) / 15) ** 2) <= 1


def specials(volume, seed):
    """The volume with NaN, +Inf and -Inf at random places, and the mask
    that leaves them out (a random half of the rest also out)."""
    rng = np.random.default_rng(seed)
    v = volume.copy()
    where = rng.choice(3, v.shape, p=[0.8, 0.1, 0.1]) > 0
    v[where] = rng.choice(np.array([np.nan, np.inf, -np.inf], np.float32), int(where.sum()))
    return v, ~where & (rng.random(v.shape) < 0.5)


MASKS = {
    "all-true": lambda v: (v, np.ones(v.shape, bool)),
    "all-false": lambda v: (v, np.zeros(v.shape, bool)),
    "ball": lambda v: (v, ball_mask(v.shape)),
    "random-half": lambda v: (v, np.random.default_rng(5).random(v.shape) < 0.5),
    "excludes-nan-inf": lambda v: specials(v, 6),
    # Every product -0 or +0: the sums' signed zeros as skipping gives them.
    "signed-zeros": lambda v: (
        np.where(v > 0, np.float32(0), np.float32(-0.0)),
        np.random.default_rng(7).random(v.shape) < 0.5,
    ),
}


def holes():
    """Weights 0 and 1 whose rows hold several runs of ones, and a plane
    without any."""
    el = np.ones((3, 3, 7), np.float32)
    el[0, :, 1::3] = 0
    el[1] = 0
    el[2, 1] = [1, 0, 0, 1, 1, 0, 1]
    return el


# W counted for weights 0 and 1 (in bytes up to 255 ones, in 16-bit lanes
# beyond), summed as the samples otherwise.
ELEMENTS = {
    "weights-3x5x7": lambda: rng_volume((3, 5, 7), 2),
    "weights-1x3x5": lambda: rng_volume((1, 3, 5), 3),
    "ball-1": lambda: vn.ball(1),
    "ball-2": lambda: vn.ball(2),
    "box-3x1x9": lambda: vn.box((3, 1, 9)),
    "box-3x11x9": lambda: vn.box((3, 11, 9)),  # more than 255 ones
    "holes-3x3x7": holes,
}


def reference(name, volume, mask, element, mode):
    """The masked reference on the volume and mask extended as `mode` says
    (numpy.pad; past the faces under constant the mask is out), cropped;
    under interior, the reference inside and cval in the band."""
    halves = [n // 2 for n in element.shape]
    if mode == "interior":
        out = np.full(volume.shape, CVAL, np.float32)
        inner = masked_reference(volume, mask, element, name)
        if inner is not None:
            out[tuple(slice(h, h + n) for h, n in zip(halves, inner.shape))] = inner
        return out
    pads = [(h, h) for h in halves]
    extra = {"constant_values": np.float32(CVAL)} if mode == "constant" else {}
    padded = np.pad(volume, pads, mode=PADS[mode], **extra)
    padded_mask = np.pad(
        mask, pads, mode=PADS[mode], **({"constant_values": False} if mode == "constant" else {})
    )
    return masked_reference(padded, padded_mask, element, name)


@pytest.mark.parametrize("mode", list(PADS) + ["interior"])
@pytest.mark.parametrize("element", ELEMENTS, ids=list(ELEMENTS))
@pytest.mark.parametrize("case", MASKS, ids=list(MASKS))
@pytest.mark.parametrize("shape", SHAPES, ids=list(SHAPES))
def test_masked_filters_equal_the_reference_on_every_path(isa, shape, case, element, mode):
    volume, mask = MASKS[case](rng_volume(SHAPES[shape], 1))
    el = ELEMENTS[element]()
    for name in ("average", "variance"):
        out = np.empty(volume.shape, np.float32)
        kernels.moving_filter(
            kernels.Moment[name], volume, el, out, kernels.Border[mode], CVAL, 3, isa, mask=mask
        )
        assert_bits_equal(out, reference(name, volume, mask, el, mode))


@pytest.mark.parametrize("name", ["average", "variance"])
def test_a_mask_all_true_is_the_unmasked_filter_and_all_false_nan(name):
    volume, el = rng_volume(SHAPE, 3), rng_volume((3, 3, 5), 4)
    volume[2, 4, 10] = np.nan
    f = getattr(vn, name)
    assert_bits_equal(f(volume, el, mask=np.ones(SHAPE, bool)), f(volume, el))
    assert_bits_equal(f(volume, el, mask=np.ones(SHAPE, np.int64)), f(volume, el))
    assert np.isnan(f(volume, el, mask=np.zeros(SHAPE, np.float32))).all()
    # Inside a mask, a window wholly in it has the unmasked bits.
    mask = np.zeros(SHAPE, bool)
    mask[1:5, 2:8, 5:30] = True
    inner = (slice(2, 4), slice(3, 7), slice(7, 28))
    assert_bits_equal(f(volume, el, mask=mask)[inner], f(volume, el)[inner])


@pytest.mark.parametrize("mode", ["reflect", "wrap", "constant", "interior"])
def test_samples_outside_the_mask_never_influence_a_result(mode):
    rng = np.random.default_rng(8)
    volume, mask = rng_volume(SHAPE, 9), rng.random(SHAPE) < 0.4
    el = rng_volume((3, 5, 3), 10)
    for name in ("average", "variance"):
        f = getattr(vn, name)
        first = f(volume, el, mask=mask, mode=mode, cval=CVAL, threads=2)
        for trial in range(3):
            changed = volume.copy()
            junk = (
                rng.choice(np.array([np.nan, np.inf, -np.inf, 1e30, -0.0], np.float32), SHAPE)
                if trial
                else rng_volume(SHAPE, 11 + trial) * 1e6
            )
            changed[~mask] = junk[~mask]
            assert_bits_equal(f(changed, el, mask=mask, mode=mode, cval=CVAL, threads=2), first)


def test_nan_policy():
    volume, el = rng_volume(SHAPE, 12), vn.ball(1)
    rng = np.random.default_rng(13)
    volume[rng.random(SHAPE) < 0.2] = np.nan
    mask = rng.random(SHAPE) < 0.7
    numbers = ~np.isnan(volume)
    for name in ("average", "variance"):
        f = getattr(vn, name)
        # "propagate" is the call without a policy; "omit" the mask of the
        # numbers, combined with a given mask.
        assert_bits_equal(f(volume, el, nan_policy="propagate"), f(volume, el))
        omitted = f(volume, el, nan_policy="omit")
        assert_bits_equal(omitted, f(volume, el, mask=numbers))
        assert not np.isnan(omitted[1:-1, 1:-1, 1:-1]).all()
        assert_bits_equal(
            f(volume, el, mask=mask, nan_policy="omit"), f(volume, el, mask=mask & numbers)
        )
        # Without NaN, "omit" changes nothing.
        clean = np.nan_to_num(volume)
        assert bits(f(clean, el, nan_policy="omit")).tobytes() == bits(f(clean, el)).tobytes()


@pytest.mark.parametrize("threads", [1, 2, 5])
def test_masked_results_do_not_depend_on_threads_or_boxes(threads):
    volume, el = rng_volume((9, 14, 23), 14), rng_volume((3, 5, 7), 15)
    mask = np.random.default_rng(16).random(volume.shape) < 0.5
    for name in ("average", "variance"):
        moment = kernels.Moment[name]
        whole = np.empty_like(volume)
        kernels.moving_filter(moment, volume, el, whole, kernels.Border.mirror, CVAL, 1, mask=mask)
        assert_bits_equal(
            getattr(vn, name)(volume, el, mask=mask, mode="mirror", threads=threads), whole
        )
        part = np.empty((3, 6, 23), np.float32)
        kernels.moving_filter(
            moment,
            volume,
            el,
            part,
            kernels.Border.mirror,
            CVAL,
            threads,
            origin=(6, 8, 0),
            mask=mask,
        )
        assert_bits_equal(part, whole[6:9, 8:14, :])


# Volumes that the masked filter takes in several pieces: more planes than
# its buffer of planes holds (it slides), more rows than one step down a
# band, and rows so wide that a band holds only some of them.
PIECES = {
    "planes-and-steps": (21, 150, 30),
    "bands": (5, 50, 1100),
}


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("element", ["box-3x1x9", "box-3x11x9", "weights-3x5x7"])
@pytest.mark.parametrize("shape", PIECES, ids=list(PIECES))
def test_masked_filters_in_pieces_equal_the_reference(shape, element, threads):
    volume = rng_volume(PIECES[shape], 17)
    mask = np.random.default_rng(18).random(volume.shape) < 0.5
    el = ELEMENTS[element]()
    for name in ("average", "variance"):
        out = getattr(vn, name)(volume, el, mask=mask, mode="reflect", threads=threads)
        assert_bits_equal(out, reference(name, volume, mask, el, "reflect"))
