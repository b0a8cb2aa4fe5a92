"""average and variance: bit-exact against the float32 reference on every
compiled path, border kept, conversions, aliasing and the documented edges."""

import numpy as np
import pytest

import velmora
from support import assert_bits_equal, filter_on
from support.reference import expected_output
from velmora_core import kernels

FILTERS = {"average": velmora.average, "variance": velmora.variance}
SENTINEL = np.float32(-7.25)


def rng_volume(shape, seed=0, scale=10.0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def with_specials(shape, seed=1):
    v = rng_volume(shape, seed)
    flat = v.reshape(-1)
    flat[5] = np.nan
    flat[len(flat) // 2] = np.inf
    flat[-7] = -np.inf
    flat[len(flat) // 3] = -0.0
    return v


def run(name, volume, element, out=None, isa=None):
    """velmora's `name`, or with `isa` the same kernels on that compiled path."""
    if out is None:
        out = np.full(np.shape(volume), SENTINEL, np.float32)
    function = FILTERS[name] if isa is None else filter_on(isa, name)
    assert function(volume, out, element) is None
    return out


# (volume, element) pairs: element extents 1x1x1 to 7x7x7, non-cubic volumes,
# rows shorter than every vector width and rows spanning several register
# blocks with a ragged remainder.
CASES = {
    "1x1x1-identity": (rng_volume((3, 4, 5)), np.ones((1, 1, 1), np.float32)),
    "1x1x1-weight2": (rng_volume((2, 3, 41)), np.full((1, 1, 1), 2, np.float32)),
    "1x3x5-on-2x3x5": (rng_volume((2, 3, 5)), rng_volume((1, 3, 5), 3)),
    "1x3x5-random": (rng_volume((6, 7, 29)), rng_volume((1, 3, 5), 4)),
    "3x3x3-ones": (rng_volume((7, 9, 37)), np.ones((3, 3, 3), np.float32)),
    "3x3x3-wide-rows": (rng_volume((4, 5, 300)), rng_volume((3, 3, 3), 5)),
    "5x5x5-random": (rng_volume((9, 8, 150)), rng_volume((5, 5, 5), 6)),
    "3x5x7-negative": (rng_volume((8, 11, 70)), -np.abs(rng_volume((3, 5, 7), 7))),
    "7x7x7-box": (rng_volume((10, 9, 40)), np.ones((7, 7, 7), np.float32)),
    "zero-sum-weights": (rng_volume((5, 6, 23)), np.array([[[1, -2, 1]]], np.float32)),
    "specials": (with_specials((6, 7, 50)), rng_volume((3, 3, 3), 8)),
    "specials-box": (with_specials((6, 7, 50)), np.ones((3, 3, 3), np.float32)),
    "specials-under-zero-weight": (
        with_specials((6, 7, 50)),
        np.array([[[0.0]], [[1.0]], [[-0.0]]], np.float32),
    ),
    "narrow-rows": (rng_volume((5, 6, 3)), rng_volume((3, 3, 1), 9)),
    "every-tail-width": (rng_volume((3, 20, 40)), rng_volume((1, 1, 3), 10)),
    "tiny-values": (rng_volume((4, 4, 40), 11, scale=1e-20), rng_volume((3, 1, 3), 12)),
    "huge-values": (rng_volume((4, 4, 40), 13, scale=1e20), rng_volume((3, 3, 1), 14)),
}


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_bit_exact_against_reference(name, case, isa):
    volume, element = CASES[case]
    out = run(name, volume, element, isa=isa)
    assert_bits_equal(out, expected_output(volume, element, name, np.full(volume.shape, SENTINEL)))


@pytest.mark.parametrize("name", FILTERS)
def test_every_row_length_and_alignment(name, isa):
    # Interior row lengths 1..70 at every start offset modulo the widest vector.
    element = rng_volume((1, 1, 3), 20)
    for nx in range(3, 73):
        volume = rng_volume((1, 1, nx), nx)
        out = run(name, volume, element, isa=isa)
        assert_bits_equal(
            out, expected_output(volume, element, name, np.full(volume.shape, SENTINEL))
        )


def test_written_voxels_are_exactly_the_interior():
    volume = rng_volume((4, 5, 6))
    out = run("average", volume, np.ones((3, 3, 3), np.float32))
    written = out != SENTINEL
    assert written.sum() == 24
    assert written[1:3, 1:4, 1:5].all()


@pytest.mark.parametrize(
    "name,volume,element,interior",
    [
        ("average", np.ones((5, 5, 5)), np.ones((3, 3, 3)), 1.0),
        ("variance", np.ones((5, 5, 5)), np.ones((3, 3, 3)), 0.0),
        ("average", np.ones((1, 1, 3)), [[[1, 2, 1]]], 1.0),
        ("variance", np.ones((1, 1, 3)), [[[1, 2, 1]]], 0.5),
        ("variance", np.full((1, 1, 1), 3.0), np.full((1, 1, 1), 2.0), 9.0),
        ("variance", np.full((1, 1, 1), 3.0), np.full((1, 1, 1), 1.0), 0.0),
    ],
    ids=[
        "average-ones",
        "variance-ones",
        "average-121",
        "variance-121",
        "variance-weight2",
        "variance-weight1",
    ],
)
def test_documented_values(name, volume, element, interior):
    volume = np.asarray(volume, np.float32)
    element = np.asarray(element, np.float32)
    out = run(name, volume, element)
    inner = out[tuple(slice(e // 2, n - e // 2) for n, e in zip(volume.shape, element.shape))]
    assert inner.size > 0 and (inner == np.float32(interior)).all()


def test_variance_single_bright_sample():
    volume = np.zeros((7, 7, 7), np.float32)
    volume[3, 3, 3] = 27
    out = run("variance", volume, np.ones((3, 3, 3), np.float32))
    inner = out[1:-1, 1:-1, 1:-1]
    covers = np.zeros_like(inner, bool)
    covers[1:4, 1:4, 1:4] = True
    assert (inner[covers] == 26).all() and (inner[~covers] == 0).all()


def test_variance_of_equal_samples_is_not_forced_to_zero():
    out = run("variance", np.full((3, 3, 3), 0.065, np.float32), np.ones((3, 3, 3), np.float32))
    assert out[1, 1, 1] < 0 and out[1, 1, 1] > -1e-8


def test_first_cell_weight_shifts_the_input():
    volume = rng_volume((5, 6, 7))
    element = np.zeros((3, 3, 3), np.float32)
    element[0, 0, 0] = 1
    out = run("average", volume, element)
    assert_bits_equal(out[1:-1, 1:-1, 1:-1], volume[:-2, :-2, :-2])


@pytest.mark.parametrize(
    "shape",
    [(3, 9, 9), (1, 9, 9), (0, 9, 9), (9, 9, 0)],
    ids=["below-extent", "below-half-width", "empty-z", "empty-x"],
)
@pytest.mark.parametrize("name", FILTERS)
def test_volume_thinner_than_element_writes_nothing(name, shape):
    out = run(name, rng_volume(shape), np.ones((5, 3, 3), np.float32))
    assert (out == SENTINEL).all()


# Conversions of inputs: cast, byte-swapped, nested lists, strided views,
# read-only and unaligned data all give the reference result of the values
# shown.
def _unaligned(a):
    buf = np.zeros(a.nbytes + 1, np.uint8)
    view = buf[1:].view(np.float32).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned
    return view


def _readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


INPUT_FORMS = {
    "float64": lambda a: a.astype(np.float64),
    "int16": lambda a: a.astype(np.int16),
    "big-endian": lambda a: a.astype(">f4"),
    "nested-list": lambda a: a.tolist(),
    "strided": lambda a: np.repeat(a, 2, axis=2)[:, :, ::2],
    "transposed": lambda a: np.ascontiguousarray(a.transpose(2, 1, 0)).transpose(2, 1, 0),
    "read-only": _readonly,
    "unaligned": _unaligned,
}


@pytest.mark.parametrize("form", INPUT_FORMS, ids=list(INPUT_FORMS))
@pytest.mark.parametrize("name", FILTERS)
def test_input_forms(name, form):
    volume = np.round(rng_volume((5, 6, 20), 30))
    element = rng_volume((3, 1, 3), 31)
    given_volume = INPUT_FORMS[form](volume)
    given_element = INPUT_FORMS[form](element)
    snapshot = np.array(given_volume, copy=True)
    out = run(name, given_volume, given_element)
    cast = lambda a: np.asarray(INPUT_FORMS[form](a), dtype=np.float32)  # noqa: E731
    assert_bits_equal(
        out, expected_output(cast(volume), cast(element), name, np.full(volume.shape, SENTINEL))
    )
    assert np.array_equal(np.asarray(given_volume), snapshot)


class Tagged(np.ndarray):
    pass


OUTPUT_FORMS = {
    "same-shape": lambda shape: np.full(shape, SENTINEL, np.float32),
    "flat": lambda shape: np.full(int(np.prod(shape)), SENTINEL, np.float32),
    "larger": lambda shape: np.full(int(np.prod(shape)) + 9, SENTINEL, np.float32),
    "subclass": lambda shape: np.full(shape, SENTINEL, np.float32).view(Tagged),
    "unaligned": lambda shape: _unaligned(np.full(shape, SENTINEL, np.float32)),
}


@pytest.mark.parametrize("form", OUTPUT_FORMS, ids=list(OUTPUT_FORMS))
def test_output_forms_receive_results_in_place(form):
    volume = rng_volume((4, 5, 21), 40)
    element = rng_volume((3, 3, 3), 41)
    out = OUTPUT_FORMS[form](volume.shape)
    run("variance", volume, element, out)
    expected = expected_output(volume, element, "variance", np.asarray(out).copy())
    assert_bits_equal(np.asarray(out), expected)
    # Elements past the input's voxel count stay as they were.
    assert (np.asarray(out).reshape(-1)[volume.size :] == SENTINEL).all()


@pytest.mark.parametrize("name", FILTERS)
@pytest.mark.parametrize("alias", ["same-array", "shifted-view", "element-in-output"])
def test_aliasing_gives_results_of_separate_arrays(name, alias):
    volume = rng_volume((6, 7, 40), 50)
    element = rng_volume((3, 3, 3), 51)
    expected = run(name, volume, element, out=volume.copy())
    if alias == "same-array":
        work = volume.copy()
        FILTERS[name](work, work, element)
        assert_bits_equal(work, expected)
    elif alias == "shifted-view":
        # Output starts five floats after the input, in one buffer.
        buf = np.concatenate([volume.reshape(-1), np.full(5, SENTINEL, np.float32)])
        separate = buf[5:].copy()
        FILTERS[name](volume, separate, element)
        FILTERS[name](buf[: volume.size].reshape(volume.shape), buf[5:], element)
        assert_bits_equal(buf[5:], separate)
    else:
        # The element lives inside the output array's memory.
        out = np.full(volume.size + element.size, SENTINEL, np.float32)
        out[volume.size :] = element.reshape(-1)
        el_view = out[volume.size :].reshape(element.shape)
        store = out[: volume.size + 5]
        FILTERS[name](volume, store, el_view)
        sep = np.full(volume.size + 5, SENTINEL, np.float32)
        sep[volume.size :] = element.reshape(-1)[:5]
        FILTERS[name](volume, sep, element)
        assert_bits_equal(out[: volume.size], sep[: volume.size])


def test_same_float64_array_twice_is_two_copies():
    volume = np.ones((3, 3, 3))
    with pytest.raises(TypeError, match="arg1"):
        velmora.average(volume, volume, np.ones((1, 1, 1)))
    assert (volume == 1).all()


# Outputs of at least this many floats are stored past the cache
# (non-temporal stores) by a team of at least STREAMED_TEAM threads: the
# calls below, on as many threads over as many planes, reach that path.
STREAMED_FLOATS = 1 << 21
STREAMED_TEAM = 8


def _offset_output(shape, offset_bytes):
    """A dense float32 output of `shape` starting `offset_bytes` past an
    address aligned to 64 bytes, filled with SENTINEL."""
    count = int(np.prod(shape))
    buf = np.zeros(4 * count + 128, np.uint8)
    start = (-buf.ctypes.data) % 64 + offset_bytes
    out = buf[start : start + 4 * count].view(np.float32).reshape(shape)
    out[...] = SENTINEL
    return out


# Interior row lengths: shorter than a vector and than a register block,
# every remainder modulo the widest vector (16 floats), and lengths around
# one and two blocks of each path (baseline 16, AVX2 48 and 64, AVX-512 96
# and 128 floats), where a row's aligned head and end start to fit.
STREAMED_ROWS = sorted(
    set(range(1, 34)) | set(range(40, 140, 3)) | {44, 47, 48, 49, 64, 65, 96, 97, 128, 129, 257}
)


@pytest.mark.parametrize("name", FILTERS)
def test_streamed_rows_of_every_length_and_alignment(name, isa):
    # A volume of rows enough that the output is streamed; rows of length
    # nx - 2 starting at every offset modulo the vector (nx odd) or at one
    # (the output shifted by 0 to 60 bytes).
    element = rng_volume((1, 1, 3), 60)
    moment = kernels.Moment[name]
    samples = rng_volume(STREAMED_FLOATS + 2 * 16 * max(STREAMED_ROWS), 61)
    for n in STREAMED_ROWS:
        nx = n + 2
        planes = STREAMED_TEAM
        shape = (planes, -(-STREAMED_FLOATS // (planes * nx)), nx)
        volume = samples[: int(np.prod(shape))].reshape(shape)
        expected = run(name, volume, element)
        out = _offset_output(shape, 4 * (n % 16))
        kernels.moving_filter(
            moment, volume, element, out, kernels.Border.keep, 0.0, STREAMED_TEAM, isa
        )
        assert_bits_equal(out, expected)


def test_streamed_output_not_aligned_to_a_float(isa):
    # An output at an odd address is stored plainly, with the same bits.
    volume, element = rng_volume((8, 2048, 130), 62), rng_volume((1, 3, 3), 63)
    out = _offset_output(volume.shape, 2)
    kernels.moving_filter(
        kernels.Moment.average, volume, element, out, kernels.Border.keep, 0.0, STREAMED_TEAM, isa
    )
    assert_bits_equal(out, run("average", volume, element))


PADS = {"reflect": "symmetric", "wrap": "wrap", "constant": "constant"}


@pytest.mark.parametrize("mode", list(PADS) + ["interior"])
@pytest.mark.parametrize("size", ["small", "streamed"])
def test_bands_of_planes_with_borders(mode, size):
    # Threads take bands of consecutive planes (small: 12 bands of 2 or 3
    # planes); the bands' seams and the border bands give the bits of the
    # whole padded volume, stored plainly (small) or past the cache
    # (streamed, rows 1001 wide).
    shape, threads = ((30, 12, 50), 3) if size == "small" else ((16, 132, 1001), STREAMED_TEAM)
    volume, element = rng_volume(shape, 64), rng_volume((3, 3, 3), 65)
    cval = np.float32(0.3)
    for name in FILTERS:
        out = np.empty_like(volume)
        kernels.moving_filter(
            kernels.Moment[name], volume, element, out, kernels.Border[mode], cval, threads
        )
        if mode == "interior":
            expected = run(name, volume, element, out=np.full(shape, cval, np.float32))
        else:
            extra = {"constant_values": cval} if mode == "constant" else {}
            padded = np.pad(volume, 1, mode=PADS[mode], **extra)
            expected = run(name, padded, element)[1:-1, 1:-1, 1:-1]
        assert_bits_equal(out, expected)
