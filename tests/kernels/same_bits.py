"""Stored cases for comparing two builds of velmora bit for bit, such as the
Python 2.7 build against the Python 3 one.

One build writes every case's arguments (outputs as they were before the
call) and the outputs after the call into an .npz file:

    python tests/kernels/same_bits.py FILE.npz

Another reads the file, repeats each call and compares the outputs' bits
(tests/kernels/test_same_bits.py). The reading side takes the inputs from the file,
so the two sides need not draw the same random numbers. This file runs on
Python 2.7 and 3.
"""

from __future__ import division, print_function

import sys

import numpy as np

SENTINEL = np.float32(-7.25)


def _specials(rng, shape):
    """Noise with NaNs, infinities, signed zeros, subnormals and values whose
    squares overflow float32 scattered in."""
    a = rng.standard_normal(shape).astype(np.float32).ravel()
    picks = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-40, -3e-42, 3e38, -2e30, 1e19]
    where = rng.choice(a.size, size=min(a.size, 3 * len(picks)), replace=False)
    a[where] = np.array(picks * 3, np.float32)[: where.size]
    return a.reshape(shape)


# Moving filters: (name, volume shape, element shape, element kind, volume
# kind). Interior x extents cover the unrolled element widths 1, 3, 5, 7 and
# every remainder against 8- and 16-float vectors.
MOVING = [
    ("one-voxel", (1, 1, 1), (1, 1, 1), "ones", "noise"),
    ("row-1x1x40-x3", (1, 1, 40), (1, 1, 3), "noise", "noise"),
    ("box3-6x7x9", (6, 7, 9), (3, 3, 3), "ones", "noise"),
    ("box3-5x6x24", (5, 6, 24), (3, 3, 3), "ones", "noise"),
    ("weights3-5x6x25", (5, 6, 25), (3, 3, 3), "noise", "noise"),
    ("weights-1x3x5-7x8x20", (7, 8, 20), (1, 3, 5), "noise", "noise"),
    ("weights-3x1x7-6x5x40", (6, 5, 40), (3, 1, 7), "noise", "noise"),
    ("weights-1x1x9-3x4x41", (3, 4, 41), (1, 1, 9), "noise", "noise"),
    ("box5-9x9x37", (9, 9, 37), (5, 5, 5), "ones", "noise"),
    ("ball5-9x10x52", (9, 10, 52), (5, 5, 5), "ball", "noise"),
    ("zeros-and-negatives-7x7x33", (7, 7, 33), (3, 3, 5), "signed", "noise"),
    ("box1x1x11-4x3x50", (4, 3, 50), (1, 1, 11), "ones", "noise"),
    ("specials-box3-8x8x30", (8, 8, 30), (3, 3, 3), "ones", "specials"),
    ("specials-weights3-8x8x31", (8, 8, 31), (3, 3, 3), "noise", "specials"),
    ("large-values-6x6x19", (6, 6, 19), (3, 3, 3), "noise", "large"),
    ("element-larger-than-volume", (3, 8, 8), (5, 3, 3), "ones", "noise"),
]

# hessian: (name, volume shape, matrix kind).
HESSIAN = [
    ("random-3x5x7", (3, 5, 7), "noise"),
    ("upper-triangle-ignored-2x4x9", (2, 4, 9), "asymmetric"),
    ("diagonal-and-repeated-4x4x4", (4, 4, 4), "degenerate"),
    ("specials-3x4x5", (3, 4, 5), "specials"),
    ("wide-range-2x3x11", (2, 3, 11), "wide"),
]


def _element(rng, shape, kind):
    if kind == "ones":
        return np.ones(shape, np.float32)
    if kind == "ball":
        z, y, x = np.indices(shape) - np.array(shape).reshape(3, 1, 1, 1) // 2
        return (z * z + y * y + x * x <= (shape[0] // 2) ** 2).astype(np.float32)
    w = rng.uniform(0.1, 2.0, shape).astype(np.float32)
    if kind == "signed":
        w[rng.uniform(size=shape) < 0.3] = 0
        w[rng.uniform(size=shape) < 0.3] *= -1
        w.flat[w.size // 2] = 3.5  # keeps the weight sum away from zero
    return w


def _volume(rng, shape, kind):
    if kind == "specials":
        return _specials(rng, shape)
    a = rng.standard_normal(shape).astype(np.float32)
    if kind == "large":
        a *= np.float32(1e17)
    return a


def _hessian_inputs(rng, shape, kind):
    m = [rng.standard_normal(shape).astype(np.float32) for _ in range(9)]
    if kind != "asymmetric":
        # hzz hzy hzx / hyz hyy hyx / hxz hxy hxx: make the matrix symmetric.
        for i, j in ((1, 3), (2, 6), (5, 7)):
            m[i] = m[j].copy()
    if kind == "degenerate":
        flat = [a.reshape(-1) for a in m]
        n = flat[0].size
        for k in (1, 2, 3, 5, 6, 7):
            flat[k][: n // 2] = 0  # diagonal matrices ...
        for k in (0, 4, 8):
            flat[k][: n // 4] = 1.5  # ... some of them multiples of the identity
        for a in flat:
            a[n - 4:] = 0  # and zero matrices
        flat[4][n // 4: n // 2] = flat[0][n // 4: n // 2]  # two equal eigenvalues
    elif kind == "specials":
        m = [_specials(rng, shape) if k in (0, 4, 6) else a for k, a in enumerate(m)]
    elif kind == "wide":
        scale = (np.float32(10) ** rng.randint(-30, 30, shape)).astype(np.float32)
        m = [a * scale for a in m]
    return m


def cases():
    """Every case as (key, function name, arguments, positions of the
    outputs); outputs hold SENTINEL before the call."""
    rng = np.random.RandomState(20240613)
    out = []
    for name, shape, eshape, ekind, vkind in MOVING:
        volume = _volume(rng, shape, vkind)
        element = _element(rng, eshape, ekind)
        for function in ("average", "variance"):
            output = np.full(shape, SENTINEL, np.float32)
            out.append((function + "/" + name, function, [volume, output, element], [1]))
    for name, shape, kind in HESSIAN:
        args = _hessian_inputs(rng, shape, kind) + [np.full(shape, SENTINEL, np.float32)
                                                    for _ in range(12)]
        out.append(("hessian/" + name, "hessian", args, list(range(9, 21))))
    return out


def call(velmora, function, args):
    """Calls `function` of `velmora` on copies of `args`; returns the copies."""
    args = [np.array(a, copy=True) for a in args]
    getattr(velmora, function)(*args)
    return args


def write(path, velmora):
    stored = {}
    for key, function, args, outputs in cases():
        after = call(velmora, function, args)
        for k, a in enumerate(args):
            stored["%s/arg%d" % (key, k)] = a
        for k in outputs:
            stored["%s/out%d" % (key, k)] = after[k]
    np.savez(path, **stored)
    return len(stored)


def read(path):
    """The stored cases as {key: (function name, arguments, {position:
    expected output})}."""
    found = {}
    with np.load(path) as data:
        for name in data.files:
            key, entry = name.rsplit("/", 1)
            function = key.split("/", 1)[0]
            case = found.setdefault(key, (function, {}, {}))
            (case[1] if entry.startswith("arg") else case[2])[int(entry[3:])] = data[name]
    return {key: (function, [args[k] for k in sorted(args)], expected)
            for key, (function, args, expected) in found.items()}


if __name__ == "__main__":
    import velmora

    if len(sys.argv) != 2:
        sys.exit("usage: python tests/kernels/same_bits.py FILE.npz")
    count = write(sys.argv[1], velmora)
    print("%s: %d arrays of %d cases from %s" % (sys.argv[1], count, len(cases()),
                                                  velmora.__file__))
