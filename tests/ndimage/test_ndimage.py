"""velmora_ndimage: bit for bit what velmora computes (on the volume padded
as numpy.pad pads it, for the scipy modes), for any thread count and
awkward shapes; Hessian eigenvalues equal to the whole-volume recipe; the
interpreter lock released; Ctrl-C; refusals."""

import concurrent.futures
import os
import textwrap
import threading
import time
import tracemalloc

import numpy as np
import pytest
from scipy import ndimage as ndi

import velmora
import velmora_ndimage as vn
from support import assert_bits_equal, interrupt_child, settled_threads, workers_settle
from velmora_core import engine, kernels, resources
from velmora_core.passes import gaussian_filter1d as gaussian_pass
from velmora_core.passes import gaussian_filter_yx as gaussian_yx_pass

PADS = {
    "reflect": "symmetric",
    "mirror": "reflect",
    "nearest": "edge",
    "wrap": "wrap",
    "constant": "constant",
}
ALL = len(os.sched_getaffinity(0))
CVAL = 0.3  # not a float32 value: it is rounded once, as numpy.pad rounds it
# How soon Ctrl-C must end a call; the sanitizer runs slow every kernel down.
INTERRUPT_LATENCY = 5.0 if os.environ.get("VELMORA_SANITIZED") else 0.5


def rng_volume(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def padded_recipe(name, volume, element, mode, cval=CVAL):
    """velmora on the volume padded by the element's half-widths, cropped."""
    halves = [n // 2 for n in element.shape]
    extra = {"constant_values": np.float32(cval)} if mode == "constant" else {}
    padded = np.pad(volume, [(h, h) for h in halves], mode=PADS[mode], **extra)
    out = np.zeros_like(padded)
    getattr(velmora, name)(padded, out, element)
    return out[tuple(slice(h, h + n) for h, n in zip(halves, volume.shape))]


def interior_recipe(name, volume, element, cval=CVAL):
    out = np.full(volume.shape, cval, np.float32)
    getattr(velmora, name)(volume, out, element)
    return out


# (volume shape, element shape): axes thinner than the element, one-voxel
# axes, a volume of one plane, an element wider than the volume.
SHAPES = {
    "ordinary": ((9, 12, 37), (3, 5, 7)),
    "box": ((8, 10, 41), (3, 3, 3)),
    "one-voxel": ((1, 1, 1), (3, 3, 3)),
    "one-plane": ((1, 7, 30), (5, 3, 3)),
    "thin-y": ((6, 2, 25), (3, 5, 3)),
    "thin-x": ((5, 9, 2), (1, 3, 7)),
    "element-wider-everywhere": ((2, 3, 4), (7, 7, 9)),
    "1x1x1-element": ((4, 5, 6), (1, 1, 1)),
}


@pytest.mark.parametrize("threads", [1, 2, 3, ALL], ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("mode", list(PADS) + ["interior"])
@pytest.mark.parametrize("shape", SHAPES, ids=list(SHAPES))
@pytest.mark.parametrize("name", ["average", "variance"])
def test_modes_equal_velmora_on_the_padded_volume(name, shape, mode, threads):
    vshape, eshape = SHAPES[shape]
    volume = rng_volume(vshape, 1)
    volume.reshape(-1)[::11] = np.nan if shape == "ordinary" else 0.5
    element = rng_volume(eshape, 2)
    got = getattr(vn, name)(volume, element, mode=mode, cval=CVAL, threads=threads)
    expected = (
        interior_recipe(name, volume, element)
        if mode == "interior"
        else padded_recipe(name, volume, element, mode)
    )
    assert got.dtype == np.float32 and got.shape == volume.shape
    assert_bits_equal(got, expected)


@pytest.mark.parametrize("mode", ["reflect", "constant", "interior"])
def test_border_handling_on_every_compiled_path(isa, mode):
    volume, element = rng_volume((5, 9, 45), 3), rng_volume((3, 5, 7), 4)
    for name in ("average", "variance"):
        out = np.empty_like(volume)
        kernels.moving_filter(
            kernels.Moment[name], volume, element, out, kernels.Border[mode], CVAL, 2, isa
        )
        expected = (
            interior_recipe(name, volume, element)
            if mode == "interior"
            else padded_recipe(name, volume, element, mode)
        )
        assert_bits_equal(out, expected)


# Boxes (origin, shape) of a 9x14x23 volume: inside, across faces and
# corners, within the border band only, one voxel, the whole volume.
BOXES = {
    "inside": ((3, 4, 5), (2, 5, 9)),
    "low-corner": ((0, 0, 0), (4, 6, 7)),
    "high-corner": ((5, 8, 17), (4, 6, 6)),
    "band-only": ((0, 0, 0), (1, 2, 3)),
    "across-x": ((2, 3, 0), (3, 4, 23)),
    "one-voxel": ((4, 13, 22), (1, 1, 1)),
    "whole": ((0, 0, 0), (9, 14, 23)),
}


@pytest.mark.parametrize("mode", ["reflect", "wrap", "constant", "interior"])
@pytest.mark.parametrize("box", BOXES, ids=list(BOXES))
def test_a_box_of_the_output_alone(box, mode):
    # What a chunk of a larger computation gets: the same bits as the whole.
    (z, y, x), shape = BOXES[box]
    volume, element = rng_volume((9, 14, 23), 9), rng_volume((3, 5, 7), 10)
    cut = (slice(z, z + shape[0]), slice(y, y + shape[1]), slice(x, x + shape[2]))
    border = kernels.Border[mode]
    for name in ("average", "variance"):
        moment = kernels.Moment[name]
        whole = np.empty_like(volume)
        kernels.moving_filter(moment, volume, element, whole, border, CVAL, 1)
        part = np.empty(shape, np.float32)
        kernels.moving_filter(moment, volume, element, part, border, CVAL, 2, origin=(z, y, x))
        assert_bits_equal(part, whole[cut])


# (axis length, samples before and after it): one- and two-sample axes,
# extensions wider than the axis several times over.
EXTENSIONS = {"one": (1, 4, 3), "two": (2, 5, 6), "short": (3, 2, 9), "long": (17, 40, 1)}


@pytest.mark.parametrize("mode", list(PADS))
@pytest.mark.parametrize("case", EXTENSIONS, ids=list(EXTENSIONS))
def test_border_indices_follow_numpy_pad(case, mode):
    # The source index of every position of an extended axis: numpy.pad of
    # the indices themselves gives it (-1 standing for the constant).
    n, before, after = EXTENSIONS[case]
    extra = {"constant_values": -1} if mode == "constant" else {}
    expected = np.pad(np.arange(n), (before, after), mode=PADS[mode], **extra)
    got = kernels.border_indices(-before, n + after, n, kernels.Border[mode])
    assert got.dtype == np.int64 and got.tolist() == expected.tolist()


@pytest.mark.parametrize("mode", list(PADS))
def test_average_agrees_with_scipy_correlate(mode):
    volume, element = rng_volume((10, 11, 12), 5), np.abs(rng_volume((3, 3, 5), 6))
    expected = (
        ndi.correlate(volume.astype(np.float64), element.astype(np.float64), mode=mode, cval=CVAL)
        / element.astype(np.float64).sum()
    )
    got = vn.average(volume, element, mode=mode, cval=CVAL)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


def test_output_receives_the_result_and_inputs_convert():
    volume, element = rng_volume((6, 7, 20), 7), rng_volume((3, 3, 3), 8)
    expected = vn.variance(volume, element)
    out = np.full(volume.shape, 7.0, np.float32)
    assert vn.variance(volume, element, output=out) is out
    assert_bits_equal(out, expected)
    # Another dtype, nested lists and a strided view give the values shown.
    strided = np.repeat(volume, 2, axis=2)[:, :, ::2]
    for given in (volume.astype(np.float64), volume.tolist(), strided):
        assert_bits_equal(vn.variance(given, element.tolist()), expected)
    # The output as the input: read through a copy, so results are unchanged.
    work = volume.copy()
    assert vn.variance(work, element, output=work) is work
    assert_bits_equal(work, expected)


def test_ball_and_box():
    assert vn.ball(0).tolist() == [[[1.0]]]
    assert [vn.ball(r).sum() for r in (1, 2, 3)] == [7, 33, 123]
    b = vn.ball(2)
    assert b.dtype == np.float32 and b.shape == (5, 5, 5) and b[2, 2, 0] == 1 and b[0, 0, 2] == 0
    assert vn.box(3).shape == (3, 3, 3) and vn.box((1, 3, 5)).shape == (1, 3, 5)
    assert vn.box(5).dtype == np.float32 and (vn.box(5) == 1).all()


def eigen_inputs(shape, seed):
    parts = [rng_volume(shape, seed + k) for k in range(6)]
    parts[0].reshape(-1)[3] = np.nan
    parts[3].reshape(-1)[7] = np.inf
    return parts


def velmora_eigen(zz, zy, zx, yy, yx, xx):
    outs = [np.empty_like(zz) for _ in range(12)]
    velmora.hessian(zz, zy, zx, zy, yy, yx, zx, yx, xx, *outs)
    return np.stack(outs[:3]), np.stack(outs[3:]).reshape((3, 3) + zz.shape)


@pytest.mark.parametrize("threads", [1, 3, ALL], ids=lambda t: f"threads{t}")
@pytest.mark.parametrize("shape", [(1, 1, 1), (3, 50, 400), (0, 4, 4)], ids=str)
def test_symmetric_eigen_equals_velmora_hessian(shape, threads):
    parts = (
        eigen_inputs(shape, 10) if np.prod(shape) > 7 else [rng_volume(shape, k) for k in range(6)]
    )
    values, vectors = vn.symmetric_eigen(*parts, threads=threads)
    expected_values, expected_vectors = velmora_eigen(*parts)
    assert values.shape == (3,) + shape and vectors.shape == (3, 3) + shape
    assert_bits_equal(values, expected_values)
    assert_bits_equal(vectors, expected_vectors)
    only, none = vn.symmetric_eigen(*parts, eigenvectors=False, threads=threads)
    assert none is None
    assert_bits_equal(only, expected_values)


def hessian_recipe(volume, sigma, mode, cval=0.0, truncate=4.0):
    parts = [
        ndi.gaussian_filter(
            volume.astype(np.float32),
            sigma,
            order=o,
            mode=mode,
            cval=cval,
            truncate=truncate,
            output=np.float32,
        )
        for o in [(2, 0, 0), (1, 1, 0), (1, 0, 1), (0, 2, 0), (0, 1, 1), (0, 0, 2)]
    ]
    return velmora_eigen(*parts)


HESSIAN_CASES = {
    "sigma1.5-reflect": ((20, 17, 19), 1.5, "reflect", 4.0),
    "per-axis-mirror": ((23, 9, 14), (2.0, 1.0, 0.7), "mirror", 4.0),
    "z-sigma-0-nearest": ((7, 12, 13), (0.0, 1.2, 2.0), "nearest", 4.0),
    "wrap": ((25, 8, 9), 1.3, "wrap", 3.0),
    "constant": ((16, 10, 11), 1.0, "constant", 4.0),
    "mode-per-axis": ((12, 10, 11), 1.2, ("wrap", "nearest", "constant"), 4.0),
    "grid-alias": ((12, 10, 11), 1.2, "grid-mirror", 4.0),
    "radius-beyond-volume": ((3, 30, 4), 2.5, "reflect", 4.0),
}


@pytest.mark.parametrize("thin_slabs", [False, True], ids=["one-slab", "thin-slabs"])
@pytest.mark.parametrize("case", HESSIAN_CASES, ids=list(HESSIAN_CASES))
def test_hessian_eigen_equals_the_whole_volume_recipe(case, thin_slabs, monkeypatch):
    shape, sigma, mode, truncate = HESSIAN_CASES[case]
    volume = (rng_volume(shape, 20) * 100).astype(np.int16)  # cast like the recipe casts
    if thin_slabs:
        # Scratch of a few planes: slabs of one plane, thinner than the halo.
        monkeypatch.setattr(engine, "MIN_SCRATCH", 1)
    expected_values, expected_vectors = hessian_recipe(volume, sigma, mode, 0.5, truncate)
    values, vectors = vn.hessian_eigen(
        volume, sigma, mode=mode, cval=0.5, truncate=truncate, threads=3
    )
    assert_bits_equal(values, expected_values)
    assert_bits_equal(vectors, expected_vectors)
    only, none = vn.hessian_eigen(
        volume, sigma, mode=mode, cval=0.5, truncate=truncate, eigenvectors=False
    )
    assert none is None
    assert_bits_equal(only, expected_values)


CALLS = {
    "average": lambda: (vn.average, (rng_volume((120, 128, 128)), vn.box(9))),
    "symmetric_eigen": lambda: (
        vn.symmetric_eigen,
        [rng_volume((40, 128, 128), k) for k in range(6)],
    ),
}


def spins_per_second_while(target):
    """How fast this thread spins a Python loop while `target` runs on another."""
    worker = threading.Thread(target=target)
    worker.start()
    began, n = time.perf_counter(), 0
    while worker.is_alive():
        n += 1
    elapsed = time.perf_counter() - began
    worker.join()
    return n / elapsed


@pytest.mark.parametrize("call", CALLS, ids=list(CALLS))
def test_other_python_threads_run_during_a_call(call):
    function, args = CALLS[call]()
    # The same loop beside a thread that sleeps (and so never holds the lock)
    # is the pace of a free interpreter on this machine, however loaded.
    free = spins_per_second_while(lambda: time.sleep(0.2))
    during = spins_per_second_while(lambda: function(*args, threads=1))
    # With the lock held for the whole call this thread would barely run.
    assert during > 0.25 * free, (during, free)


# (threads, called from another Python thread): a team of workers, and a
# one-thread call off the main thread, which works on the calling thread.
ERROR_CALLS = {"team": (3, False), "calling-thread": (1, True)}


@pytest.mark.parametrize("threads, elsewhere", ERROR_CALLS.values(), ids=ERROR_CALLS.keys())
def test_worker_error_reaches_the_caller_and_no_thread_stays(threads, elsewhere):
    # A plane at a face of a volume one plane thick, under an element 1001
    # planes and rows deep, needs a padded copy of about 4 TB.
    def call():
        return vn.average(
            np.zeros((1, 1, 10**6), np.float32),
            np.ones((1001, 1001, 1), np.float32),
            threads=threads,
        )

    tasks = settled_threads()
    with pytest.raises(MemoryError):
        if elsewhere:
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                pool.submit(call).result()
        else:
            call()
    assert workers_settle(tasks) == (0, 0)


INTERRUPTED = textwrap.dedent("""
    import os, sys, threading, time
    import numpy as np
    import scipy.ndimage  # its BLAS starts threads of its own at import
    import velmora_ndimage as vn
    from velmora_core import kernels
    volume = np.random.default_rng(0).standard_normal((200, 256, 256)).astype(np.float32)
    calls = {
        "average": lambda: vn.average(volume, vn.box(15), threads=2),
        # One call takes about 0.3 s: several, so that the signal lands in one.
        "symmetric_eigen": lambda: [vn.symmetric_eigen(*[volume] * 6, threads=2)
                                    for _ in range(40)],
        "hessian_eigen": lambda: vn.hessian_eigen(volume, 3.0, threads=2),
        "vesselness": lambda: vn.vesselness(volume, [1.0, 2.0, 4.0], threads=2),
        "structure_tensor_eigen": lambda: vn.structure_tensor_eigen(
            volume, 1.0, 4.0, eigenvectors="smallest", threads=2),
    }
    tasks = len(os.listdir("/proc/self/task")) - kernels.pool_threads()[0]
    print("ready", flush=True)
    try:
        calls[sys.argv[1]]()
        print("finished", flush=True)
    except KeyboardInterrupt:
        now = time.monotonic()

        def left():
            # Threads beyond the pool's, and the pool's workers still at work
            # (a worker takes a moment to finish its item and wait again).
            threads, waiting = kernels.pool_threads()
            return len(os.listdir("/proc/self/task")) - tasks - threads, threads - waiting

        deadline = now + 2
        while left() != (0, 0) and time.monotonic() < deadline:
            time.sleep(0.01)
        print("interrupted", now, threading.active_count(), *left(), flush=True)
""")


@pytest.mark.parametrize(
    "call", ["average", "symmetric_eigen", "hessian_eigen", "vesselness", "structure_tensor_eigen"]
)
def test_ctrl_c_interrupts_a_long_call(call):
    *words, sent = interrupt_child(INTERRUPTED, call)
    assert words[0] == "interrupted", words
    latency, python_threads = float(words[1]) - sent, int(words[2])
    assert latency < INTERRUPT_LATENCY
    # No thread but the pool's waiting workers is left.
    assert (python_threads, int(words[3]), int(words[4])) == (1, 0, 0)


def correlate(volume, weights, axis, out, border=kernels.Border.reflect):
    kernels.correlate1d(volume, np.asarray(weights, np.float64), axis, out, border, 0.0, 1)


def refusal_cases():
    v, e = rng_volume((4, 5, 6)), vn.box(3)
    out = np.zeros((5, 5, 12), np.float32)
    parts = [v] * 6
    return {
        "unknown-mode": (lambda: vn.average(v, e, mode="periodic"), ValueError, "mode"),
        "mode-per-axis-count": (
            lambda: vn.hessian_eigen(v, 1, mode=("wrap", "wrap")),
            ValueError,
            "mode",
        ),
        "sigma-inf": (
            lambda: vn.hessian_eigen(v, np.inf),
            ValueError,
            r"hessian_eigen\(\): sigma must be >= 0 and finite",
        ),
        "sigma-string": (lambda: vn.hessian_eigen(v, "2"), TypeError, "sigma"),
        "sigma-string-per-axis": (lambda: vn.hessian_eigen(v, (1, "1", 1)), TypeError, "sigma"),
        "truncate-negative": (
            lambda: vn.hessian_eigen(v, 1, truncate=-100),
            ValueError,
            "truncate must be a finite number >= 0",
        ),
        "truncate-nan": (lambda: vn.hessian_eigen(v, 1, truncate=np.nan), ValueError, "truncate"),
        "truncate-string": (lambda: vn.hessian_eigen(v, 1, truncate="4"), TypeError, "truncate"),
        "cval-overflow": (
            lambda: vn.average(v, e, cval=10**400),
            ValueError,
            r"average\(\): cval must be a real number within",
        ),
        "cval-string": (lambda: vn.average(v, e, cval="1.5"), TypeError, "cval"),
        "volume-none": (lambda: vn.average(None, e), TypeError, "volume.*got None"),
        "volume-2d-hint": (lambda: vn.average(v[0], e), ValueError, r"\[None\]"),
        "output-dtype-float64": (
            lambda: vn.average(v, e, output=np.float64),
            TypeError,
            "output must be None, float32",
        ),
        "hessian-mode-interior": (
            lambda: vn.hessian_eigen(v, 1, mode="interior"),
            ValueError,
            "mode",
        ),
        "tensor-eigenvectors-word": (
            lambda: vn.structure_tensor_eigen(v, 1, 2, eigenvectors="min"),
            ValueError,
            r"structure_tensor_eigen\(\): eigenvectors must "
            r"be one of 'all', 'smallest', 'largest' or None; got 'min'",
        ),
        "tensor-eigenvectors-bool": (
            lambda: vn.structure_tensor_eigen(v, 1, 2, eigenvectors=True),
            ValueError,
            "eigenvectors must be one of",
        ),
        "tensor-rho-negative": (
            lambda: vn.structure_tensor_eigen(v, 1, (2, -1, 2)),
            ValueError,
            r"structure_tensor_eigen\(\): rho must be >= 0 and finite",
        ),
        "tensor-rho-string": (lambda: vn.structure_tensor_eigen(v, 1, "2"), TypeError, "rho"),
        "tensor-sigma-nan": (
            lambda: vn.structure_tensor_eigen(v, np.nan, 2),
            ValueError,
            "sigma must be >= 0 and finite",
        ),
        "tensor-spacing-zero": (
            lambda: vn.structure_tensor_eigen(v, 1, 2, spacing=(1, 0, 1)),
            ValueError,
            r"spacing must be > 0",
        ),
        "tensor-mode-interior": (
            lambda: vn.structure_tensor_eigen(v, 1, 2, mode="interior"),
            ValueError,
            "mode",
        ),
        "tensor-volume-2d": (
            lambda: vn.structure_tensor_eigen(v[0], 1, 2),
            ValueError,
            r"volume must be a 3-D array.*\[None\]",
        ),
        "threads-zero": (lambda: vn.variance(v, e, threads=0), ValueError, "threads"),
        "threads-float": (lambda: vn.average(v, e, threads=2.0), TypeError, "threads"),
        "threads-bool": (lambda: vn.symmetric_eigen(*parts, threads=True), TypeError, "threads"),
        "volume-2d": (lambda: vn.average(v[0], e), ValueError, "volume must be a 3-D"),
        "element-2d": (lambda: vn.average(v, e[0]), ValueError, "element must be a 3-D"),
        "element-even": (lambda: vn.variance(v, np.ones((3, 2, 3))), ValueError, "odd"),
        "element-zero": (lambda: vn.average(v, np.ones((3, 0, 3))), ValueError, "odd"),
        "not-an-array": (lambda: vn.average(object(), e), TypeError, "volume"),
        "components-differ": (
            lambda: vn.symmetric_eigen(*parts[:5], v[:3]),
            ValueError,
            "xx of shape",
        ),
        "component-2d": (lambda: vn.symmetric_eigen(*parts[:5], v[0]), ValueError, "xx must"),
        "negative-sigma": (lambda: vn.hessian_eigen(v, (1, -1, 1)), ValueError, "sigma"),
        "sigma-count": (lambda: vn.hessian_eigen(v, (1, 1)), ValueError, "sigma"),
        "ball-negative": (lambda: vn.ball(-1), ValueError, "radius"),
        "ball-float": (lambda: vn.ball(1.5), TypeError, "radius"),
        "box-even": (lambda: vn.box((3, 4, 3)), ValueError, "size"),
        "mask-shape": (
            lambda: vn.average(v, e, mask=np.ones((4, 5, 7), bool)),
            ValueError,
            (
                r"average\(\): mask must have the volume's shape \(4, 5, 6\); got "
                r"\(4, 5, 7\)"
            ),
        ),
        "mask-2d": (
            lambda: vn.variance(v, e, mask=np.ones((5, 6), bool)),
            ValueError,
            "mask must have the volume's shape",
        ),
        "mask-values": (
            lambda: vn.average(v, e, mask=np.full((4, 5, 6), 2, np.uint8)),
            ValueError,
            r"average\(\): mask must hold only 0 and 1",
        ),
        "mask-nan": (
            lambda: vn.variance(v, e, mask=np.full((4, 5, 6), np.nan)),
            ValueError,
            "mask must hold only 0 and 1",
        ),
        "mask-strings": (
            lambda: vn.average(v, e, mask=np.full((4, 5, 6), "1")),
            TypeError,
            "mask must be an array of bool or of numbers 0 and 1; got dtype <U1",
        ),
        "mask-complex": (
            lambda: vn.average(v, e, mask=np.ones((4, 5, 6), complex)),
            TypeError,
            "mask must be an array of bool",
        ),
        "mask-object": (
            lambda: vn.average(v, e, mask=object()),
            ValueError,
            r"mask must have the volume's shape \(4, 5, 6\); got \(\)",
        ),
        "nan-policy-unknown": (
            lambda: vn.average(v, e, nan_policy="raise"),
            ValueError,
            (
                r"average\(\): nan_policy must be one of 'propagate', "
                r"'omit'; got 'raise'"
            ),
        ),
        "nan-policy-none": (
            lambda: vn.variance(v, e, nan_policy=None),
            ValueError,
            "nan_policy must be one of",
        ),
        "spacing-count": (
            lambda: vn.hessian_eigen(v, 1, spacing=(1, 2)),
            ValueError,
            r"hessian_eigen\(\): spacing must be None, a number or one per axis",
        ),
        "spacing-zero": (
            lambda: vn.hessian_eigen(v, 1, spacing=(1, 0, 1)),
            ValueError,
            "spacing must be > 0",
        ),
        "vessel-spacing-negative": (
            lambda: vn.vesselness(v, [1], spacing=-1.0),
            ValueError,
            r"vesselness\(\): spacing must be > 0",
        ),
        "vessel-spacing-count": (
            lambda: vn.vesselness(v, [1], spacing=(1, 1, 1, 1)),
            ValueError,
            "spacing",
        ),
        "vessel-sigmas-empty": (
            lambda: vn.vesselness(v, []),
            ValueError,
            r"vesselness\(\): sigmas must hold 1 to 255 scales; got 0",
        ),
        "vessel-sigmas-negative": (
            lambda: vn.vesselness(v, [1, -2]),
            ValueError,
            "sigmas must be > 0",
        ),
        "vessel-sigmas-zero": (lambda: vn.vesselness(v, 0), ValueError, "sigmas must be > 0"),
        "vessel-sigmas-too-many": (lambda: vn.vesselness(v, [1] * 256), ValueError, "255"),
        "vessel-method": (
            lambda: vn.vesselness(v, [1], method="hessian"),
            ValueError,
            r"vesselness\(\): method must be one of 'frangi'",
        ),
        "vessel-gamma-zero": (lambda: vn.vesselness(v, [1], gamma=0), ValueError, "gamma"),
        "vessel-tau-above-one": (
            lambda: vn.vesselness(v, [1], method="jerman", tau=1.5),
            ValueError,
            "tau must be a finite number > 0 and <= 1.0",
        ),
        "vessel-alpha-string": (lambda: vn.vesselness(v, [1], alpha="0.5"), TypeError, "alpha"),
        "vessel-mode-interior": (
            lambda: vn.vesselness(v, [1], mode="interior"),
            ValueError,
            "mode",
        ),
        # The Gaussian pass of the slab engine, and the correlation under it.
        "pass-axis-3": (
            lambda: gaussian_pass(v, 1, 3),
            ValueError,
            r"gaussian_filter1d\(\): axis must be an integer from -3 to 2; got 3",
        ),
        "pass-axis-float": (lambda: gaussian_pass(v, 1, 1.0), TypeError, "axis"),
        "pass-order-negative": (lambda: gaussian_pass(v, 1, 0, -1), ValueError, "order"),
        "pass-sigma-nan": (lambda: gaussian_pass(v, np.nan), ValueError, "sigma"),
        "pass-mode-interior": (
            lambda: gaussian_pass(v, 1, 0, 0, None, "interior"),
            ValueError,
            "mode",
        ),
        "pass-output-columns": (
            lambda: gaussian_pass(v, 1, 0, 0, out[:4, :, ::2]),
            ValueError,
            "output must have dense rows",
        ),
        "correlate1d-even-weights": (
            lambda: correlate(v, np.ones(2), 0, v.copy()),
            ValueError,
            "odd length",
        ),
        "correlate1d-overlap": (
            lambda: correlate(out[:4, :, :6], np.ones(3), 0, out[1:, :, :6]),
            ValueError,
            "share no memory",
        ),
        "correlate1d-keep": (
            lambda: correlate(v, np.ones(3), 0, v.copy(), kernels.Border.keep),
            ValueError,
            "border",
        ),
        "correlate1d-columns": (
            lambda: correlate(out[:, :, ::2], np.ones(3), 0, v.copy()),
            ValueError,
            "input must have dense rows",
        ),
        "correlate1d-shape": (
            lambda: correlate(v, np.ones(3), 0, v[:, :3].copy()),
            ValueError,
            "the input's shape",
        ),
        "correlate1d-range": (
            lambda: kernels.correlate1d(
                v, np.ones(3), 0, v[:3].copy(), kernels.Border.reflect, 0.0, 1, "auto", 2
            ),
            ValueError,
            r"first \(2\) plus the output's extent 3 along axis 0",
        ),
        "correlate_yx-even-weights": (
            lambda: kernels.correlate_yx(
                v,
                np.ones(3),
                np.ones(4),
                v.copy(),
                kernels.Border.reflect,
                kernels.Border.reflect,
                0.0,
                1,
            ),
            ValueError,
            "weights_x must be .* odd length",
        ),
        "correlate_yx-interior": (
            lambda: kernels.correlate_yx(
                v,
                np.ones(3),
                np.ones(3),
                v.copy(),
                kernels.Border.reflect,
                kernels.Border.interior,
                0.0,
                1,
            ),
            ValueError,
            "border",
        ),
        "pass-yx-order-float": (lambda: gaussian_yx_pass(v, 1, 0.5, 1, 0), TypeError, "order_y"),
    }


REFUSALS = refusal_cases()


@pytest.mark.parametrize("case", REFUSALS, ids=list(REFUSALS))
def test_refusals(case):
    call, error, text = REFUSALS[case]
    with pytest.raises(error, match=text):
        call()


@pytest.mark.parametrize(
    "alias, mode",
    [("grid-wrap", "wrap"), ("grid-mirror", "reflect"), ("grid-constant", "constant")],
)
def test_scipy_grid_modes_are_aliases(alias, mode):
    v, e = rng_volume((6, 7, 8), 30), rng_volume((3, 3, 5), 31)
    assert_bits_equal(
        vn.variance(v, e, mode=alias, cval=CVAL), vn.variance(v, e, mode=mode, cval=CVAL)
    )


def test_output_may_be_the_dtype_float32():
    v, e = rng_volume((6, 7, 8), 32), rng_volume((3, 3, 3), 33)
    assert_bits_equal(vn.average(v, e, output=np.float32), vn.average(v, e))


def test_a_conversion_warning_points_at_the_callers_line():
    # A float64 beyond float32's range (complex volumes are refused).
    v = rng_volume((5, 6, 7), 34).astype(np.float64)
    v[0, 0, 0] = 1e39
    with pytest.warns(RuntimeWarning, match="overflow") as caught:
        vn.average(v, vn.box(3))
    assert caught[0].filename == __file__


def test_calls_that_cannot_fit_raise_memory_error_before_allocating(monkeypatch):
    v, out = rng_volume((64, 64, 64), 35), np.full((64, 64, 64), 7, np.float32)
    monkeypatch.setattr(resources, "available_memory", lambda: 1 << 20)
    monkeypatch.setattr(resources, "CHECKED_FROM", 0)
    calls = {
        "average": lambda: vn.average(v.astype(np.float64), vn.box(3)),
        "symmetric_eigen": lambda: vn.symmetric_eigen(*[v] * 6),
        "hessian_eigen": lambda: vn.hessian_eigen(v, 1.0),
    }
    for name, call in calls.items():
        with pytest.raises(MemoryError, match=rf"{name}\(\): needs .* GiB .* available"):
            call()
    # Into a given output, nothing is allocated: the call runs.
    vn.average(v, vn.box(3), output=out)
    assert_bits_equal(out, vn.average(v, vn.box(3)))


@pytest.mark.parametrize(
    "origin",
    [(2**63 - 1, 0, 0), (0, -1, 0), (0, 0, 3)],
    ids=["overflowing", "negative", "past-the-end"],
)
def test_a_box_outside_the_volume_is_refused(origin):
    volume, part = rng_volume((4, 5, 6)), np.zeros((2, 2, 4), np.float32)
    with pytest.raises(ValueError, match="must lie in the volume"):
        kernels.moving_filter(
            kernels.Moment.average,
            volume,
            vn.box(3),
            part,
            kernels.Border.reflect,
            0.0,
            1,
            origin=origin,
        )
    assert not part.any()


def test_a_failed_allocation_in_the_kernels_names_the_function(monkeypatch):
    def refused(*args, **kwargs):
        raise MemoryError("std::bad_alloc")

    monkeypatch.setattr(kernels, "moving_filter", refused)
    with pytest.raises(MemoryError, match=r"variance\(\): no memory .*std::bad_alloc"):
        vn.variance(rng_volume((4, 5, 6)), vn.box(3))


def test_wrap_with_a_radius_beyond_the_axis_reads_the_axis_only():
    # A radius of 8000 planes on an axis of 4: the scratch is the axis's
    # planes (with the radius's, 262 MB), beside scipy's own buffers of a few
    # MB per pass at once.
    v = rng_volume((4, 64, 64), 36)
    tracemalloc.start()
    try:
        values, _ = vn.hessian_eigen(v, (2e3, 0, 0), mode="wrap", eigenvectors=False, threads=2)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 100 << 20
    assert_bits_equal(values, hessian_recipe(v, (2e3, 0, 0), "wrap")[0])


OUTPUTS = {
    "float64": (lambda s: np.zeros(s), TypeError, "dtype float32"),
    "big-endian": (lambda s: np.zeros(s, ">f4"), TypeError, "dtype float32"),
    "list": (lambda s: np.zeros(s).tolist(), TypeError, "numpy.ndarray"),
    "wrong-shape": (lambda s: np.zeros((4, 5, 7), np.float32), ValueError, "shape"),
    "flat": (lambda s: np.zeros(int(np.prod(s)), np.float32), ValueError, "shape"),
    "strided": (
        lambda s: np.zeros(s[:2] + (12,), np.float32)[:, :, ::2],
        ValueError,
        "C-contiguous",
    ),
    "read-only": (lambda s: np.broadcast_to(np.float32(0), s), ValueError, "C-contiguous|writable"),
}


@pytest.mark.parametrize("case", OUTPUTS, ids=list(OUTPUTS))
def test_output_refusals_touch_nothing(case):
    make, error, text = OUTPUTS[case]
    out = make((4, 5, 6))
    before = np.array(out, copy=True)
    with pytest.raises(error, match=f"average\\(\\): output.*({text})"):
        vn.average(rng_volume((4, 5, 6)), vn.box(3), output=out)
    assert np.array_equal(np.asarray(out), before)
