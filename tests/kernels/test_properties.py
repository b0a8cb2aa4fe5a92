"""Properties over random arguments.

average and variance agree bit for bit with the float32 reference on every
compiled path, whatever the extents (1, and at or below the element's), the
odd element extents, the weights (negative, zero-sum), the input dtype, byte
order and layout (strided, offset, unaligned), aliasing between input,
element and output, and the size of the output. hessian's results are an
eigen-decomposition of the symmetric matrix that the lower triangle gives.
"""

import numpy as np
from hypothesis import example, given
from hypothesis import strategies as st

import velmora
from support import ISAS, assert_bits_equal, filter_on, isa_runs
from support.reference import expected_output

FILTERS = {"average": velmora.average, "variance": velmora.variance}
SPECIALS = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-40, 3e38], np.float32)


# The compiled paths this CPU runs. (The `isa` fixture is function-scoped,
# which Hypothesis refuses, so each example loops over these itself.)
RUNNABLE = [isa for isa in ISAS if isa_runs(isa)]


def unaligned(a):
    """A copy of `a` whose data start one byte into a buffer."""
    buf = np.zeros(a.nbytes + 1, np.uint8)
    view = buf[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


def strided(a):
    """A view showing `a` with every other element of a larger array along x."""
    base = np.zeros(a.shape[:2] + (2 * a.shape[2],), a.dtype)
    base[:, :, ::2] = a
    return base[:, :, ::2]


def offset(a):
    """A view showing `a` from inside a larger array, not at its start."""
    base = np.zeros(tuple(n + 2 for n in a.shape), a.dtype)
    view = base[1 : a.shape[0] + 1, 2 : a.shape[1] + 2, 1 : a.shape[2] + 1]
    view[...] = a
    return view


def reversed_view(a):
    return np.ascontiguousarray(a[::-1, :, ::-1])[::-1, :, ::-1]


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


LAYOUTS = {
    "contiguous": lambda a: a,
    "strided": strided,
    "offset": offset,
    "fortran": np.asfortranarray,
    "reversed": reversed_view,
    "unaligned": unaligned,
    "read-only": read_only,
    "nested-list": lambda a: a.tolist(),
}
DTYPES = ["=f4", ">f4", "<f8", ">f8", "<f2", "<i2", ">i4", "u1"]


def in_dtype(values, dtype):
    """float32 values as an array of `dtype` (integers rounded and clipped)."""
    dtype = np.dtype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        values = np.clip(np.nan_to_num(np.round(values)), info.min, info.max)
    with np.errstate(all="ignore"):
        return values.astype(dtype)


@st.composite
def moving_plans(draw):
    """Everything that makes one call, drawn; `build` turns it into arrays."""
    element = tuple(draw(st.sampled_from([1, 3, 5])) for _ in range(3))
    # Extents from the element's up, with rows long enough for several vector
    # blocks and a ragged tail; in a third of the draws one axis is thin: 1 to
    # the element's extent, below its half-width included (no interior).
    thin = draw(st.sampled_from([None] * 6 + [0, 1, 2]))
    volume = tuple(
        draw(st.integers(1, e)) if axis == thin else e + draw(st.integers(0, grow))
        for axis, (e, grow) in enumerate(zip(element, (5, 5, 40)))
    )
    return {
        "volume": volume,
        "element": element,
        "seed": draw(st.integers(0, 2**32 - 1)),
        "specials": draw(st.integers(0, 6)),
        "scale": draw(st.sampled_from([1.0, 1e-20, 1e18])),
        "weights": draw(st.sampled_from(["random", "zero-sum", "integer", "positive"])),
        "alias": draw(
            st.sampled_from(
                ["none", "none", "none", "input-is-output", "input-in-output", "element-in-output"]
            )
        ),
        "in_dtype": draw(st.sampled_from(DTYPES)),
        "in_layout": draw(st.sampled_from(list(LAYOUTS))),
        "el_dtype": draw(st.sampled_from(DTYPES)),
        "el_layout": draw(st.sampled_from(list(LAYOUTS))),
        "out_extra": draw(st.integers(0, 9)),
        "out_form": draw(st.sampled_from(["same-shape", "flat", "column", "unaligned"])),
        "shift": draw(st.integers(1, 300)),
    }


def weights(plan, rng):
    shape = plan["element"]
    kind = plan["weights"]
    if kind == "random":
        w = rng.uniform(-4, 4, shape)
    elif kind == "positive":
        w = rng.uniform(0.01, 2, shape)
    else:
        w = rng.integers(-3, 4, shape).astype(np.float64)
        if kind == "zero-sum":
            # Small integers: the running float32 sum is exact and ends at 0.
            w.reshape(-1)[-1] -= w.sum()
    return w.astype(np.float32)


def samples(plan, rng):
    v = (rng.standard_normal(plan["volume"]) * plan["scale"]).astype(np.float32)
    flat = v.reshape(-1)
    picks = rng.integers(0, flat.size, plan["specials"])
    flat[picks] = rng.choice(SPECIALS, picks.size)
    return v


def build(plan):
    """Fresh arguments of one call, (input, output, element), as passed."""
    rng = np.random.default_rng(plan["seed"])
    v = samples(plan, rng)
    w = weights(plan, rng)
    n = v.size
    total = n + plan["out_extra"]
    initial = rng.standard_normal(total).astype(np.float32)
    initial[rng.integers(0, total, 2)] = np.nan

    alias = plan["alias"]
    if alias == "input-is-output":
        out = v.copy()
        return out, out, LAYOUTS[plan["el_layout"]](in_dtype(w, plan["el_dtype"]))
    if alias == "input-in-output":
        # One buffer holds the input and, `shift` floats on, the output.
        buf = np.concatenate([v.reshape(-1), initial])
        shift = plan["shift"] % (n + 1)
        out = buf[shift : shift + total]
        return (
            buf[:n].reshape(v.shape),
            out,
            LAYOUTS[plan["el_layout"]](in_dtype(w, plan["el_dtype"])),
        )

    given_in = LAYOUTS[plan["in_layout"]](in_dtype(v, plan["in_dtype"]))
    form = plan["out_form"]
    if form == "same-shape" and plan["out_extra"] == 0:
        out = initial.reshape(v.shape)
    elif form == "column":
        out = initial.reshape(-1, 1)
    elif form == "unaligned":
        out = unaligned(initial)
    else:
        out = initial
    if alias == "element-in-output":
        # The element's samples live inside the output's memory, where the
        # call may write results.
        start = plan["shift"] % (total - w.size + 1) if total >= w.size else None
        if start is not None:
            flat = out.reshape(-1)
            flat[start : start + w.size] = w.reshape(-1)
            return given_in, out, flat[start : start + w.size].reshape(w.shape)
    return given_in, out, LAYOUTS[plan["el_layout"]](in_dtype(w, plan["el_dtype"]))


BASE = {
    "volume": (4, 5, 19),
    "element": (3, 1, 5),
    "seed": 1,
    "specials": 3,
    "scale": 1.0,
    "weights": "random",
    "alias": "none",
    "in_dtype": "=f4",
    "in_layout": "contiguous",
    "el_dtype": "=f4",
    "el_layout": "contiguous",
    "out_extra": 0,
    "out_form": "same-shape",
    "shift": 7,
}


def case(**changes):
    return example(plan={**BASE, **changes})


# Explicit examples make sure each kind of argument is run, whatever the
# random draws bring.
@given(plan=moving_plans())
@case()
@case(in_layout="unaligned", el_layout="unaligned")
@case(in_dtype=">f8", in_layout="strided", el_dtype="<i2", el_layout="offset")
@case(in_dtype="<f2", in_layout="reversed", el_layout="nested-list", weights="zero-sum")
@case(alias="input-is-output", el_layout="fortran")
@case(alias="input-in-output", shift=5)
@case(alias="input-in-output", shift=0, out_extra=4)
@case(alias="element-in-output", out_form="flat", out_extra=9, shift=100)
@case(out_form="unaligned", out_extra=3, weights="integer")
@case(volume=(1, 1, 1), element=(5, 5, 5))
@case(volume=(2, 3, 4), element=(3, 3, 5), weights="positive")
def test_moving_filters_match_the_reference(plan):
    for name, function in FILTERS.items():
        # velmora itself, with the arguments as given.
        given_in, out, given_el = build(plan)
        shown_in = np.array(given_in, dtype=np.float32)
        shown_el = np.array(given_el, dtype=np.float32)
        expected = expected_output(shown_in, shown_el, name, np.array(out, copy=True))
        assert function(given_in, out, given_el) is None
        assert_bits_equal(out, expected)
        # The same kernels on every compiled path, on the values it was shown.
        for isa in RUNNABLE:
            initial = np.array(build(plan)[1], dtype=np.float32).reshape(-1)
            out = initial[: shown_in.size].reshape(shown_in.shape).copy()
            expected = expected_output(shown_in, shown_el, name, out.copy())
            filter_on(isa, name)(shown_in, out, shown_el)
            assert_bits_equal(out, expected)


# hessian: a symmetric matrix per voxel from the lower triangle; the upper
# triangle holds unrelated values.
LOWER = [(0, 0), (1, 0), (1, 1), (2, 0), (2, 1), (2, 2)]
INPUT_CELLS = [(r, c) for r in range(3) for c in range(3)]  # hzz, hzy, ..., hxx


@st.composite
def hessian_plans(draw):
    return {
        "shape": tuple(draw(st.integers(1, 4)) for _ in range(3)),
        "seed": draw(st.integers(0, 2**32 - 1)),
        "scale": draw(st.sampled_from([1.0, 1e-15, 1e15])),
        "in_dtype": draw(st.sampled_from(["=f4", ">f4", "<f8"])),
        "in_layout": draw(st.sampled_from(["contiguous", "strided", "flat-larger"])),
        "in_place": draw(st.booleans()),
        "out_extra": draw(st.integers(0, 5)),
    }


def matrices(plan, rng):
    """(n, 3, 3) symmetric float32 matrices of mixed kinds: random, diagonal,
    zero, a multiple of the identity, and ones with a repeated eigenvalue."""
    n = int(np.prod(plan["shape"]))
    m = rng.standard_normal((n, 3, 3))
    m = m + m.transpose(0, 2, 1)
    kind = rng.integers(0, 6, n)
    m[kind == 1] *= np.eye(3)
    m[kind == 2] = 0
    m[kind == 3] = np.eye(3) * rng.standard_normal((int((kind == 3).sum()), 1, 1))
    u = rng.standard_normal((n, 3, 1))
    m[kind == 4] = (np.eye(3) + u @ u.transpose(0, 2, 1))[kind == 4]
    return (m * plan["scale"]).astype(np.float32)


@given(plan=hessian_plans())
def test_hessian_gives_an_eigen_decomposition(plan):
    rng = np.random.default_rng(plan["seed"])
    shape = plan["shape"]
    n = int(np.prod(shape))
    m = matrices(plan, rng)
    garbage = rng.standard_normal((n, 3, 3)).astype(np.float32)
    inputs = []
    for k, (r, c) in enumerate(INPUT_CELLS):
        cell = (m if (r, c) in LOWER else garbage)[:, r, c].copy()
        if k == 0 or plan["in_layout"] == "contiguous":
            a = cell.reshape(shape)
        elif plan["in_layout"] == "strided":
            a = strided(cell.reshape(1, 1, n))
        else:
            a = np.concatenate([cell, rng.standard_normal(3).astype(np.float32)])
        inputs.append(in_dtype(a, plan["in_dtype"]) if k else a)
    outputs = [np.full(n + plan["out_extra"], np.float32(-7.25)) for _ in range(12)]
    if plan["in_place"]:
        # valA, valB, valC at the same memory as hzz, hyy, hxx.
        for o, k in zip(range(3), (0, 4, 8)):
            if inputs[k].dtype == np.float32 and inputs[k].flags.c_contiguous:
                outputs[o] = inputs[k]
    assert velmora.hessian(*inputs, *outputs) is None

    flat = [np.asarray(o, np.float64).reshape(-1) for o in outputs]
    values = np.stack([f[:n] for f in flat[:3]], axis=1)  # (n, 3): A, B, C
    vectors = np.stack(
        [np.stack([flat[3 + 3 * e + comp][:n] for comp in range(3)], axis=1) for e in range(3)],
        axis=2,
    )  # (n, 3 components, 3)
    assert (values[:, 0] >= values[:, 1]).all() and (values[:, 1] >= values[:, 2]).all()
    eye = np.broadcast_to(np.eye(3), (n, 3, 3))
    gram = vectors.transpose(0, 2, 1) @ vectors
    assert np.abs(gram - eye).max() <= 2e-6
    mat = m.astype(np.float64)
    rebuilt = vectors @ (values[:, :, None] * vectors.transpose(0, 2, 1))
    norm = np.linalg.norm(mat, axis=(1, 2))
    error = np.abs(rebuilt - mat).max(axis=(1, 2))
    assert (error <= 4e-6 * norm).all(), (error / np.maximum(norm, 1e-300)).max()
    for o in outputs:
        if o.size > n and not any(o is i for i in inputs):
            assert (o[n:] == np.float32(-7.25)).all()
