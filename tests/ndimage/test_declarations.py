"""Each public function against its operation's declaration: the
parameters its checked arguments come from are the signature's (beside the
inputs, the output and how the call runs), in the signature's order, taken
by the declaration's validating constructor and by the Dask layer alike; a
bad value is refused in the same words by every layer."""

import inspect

import numpy as np
import pytest

import velmora_ndimage as vn
from velmora_core import operations

# The parameters a front end handles itself: the inputs, the output, the
# mask (checked against the volume's shape), the threads and the passes.
FRONT_END = {"volume", "input", "element", "output", "mask", "threads", "passes"}
FRONT_END |= {"zz", "zy", "zx", "yy", "yx", "xx"}
# A rank filter's statistic reaches the constructor as its value.
STATISTICS = {"percentile": "value", "rank": "value"}

DECLARED = operations.OPERATIONS


def _dask():
    # velmora_dask imports without Dask and loads its operations, and
    # dask.array with them, on first use: without the extra there are none.
    try:
        import dask.array  # noqa: F401

        import velmora_dask
    except ImportError:  # pragma: no cover - the dask extra is absent
        return None
    return velmora_dask


@pytest.mark.parametrize("op", DECLARED, ids=[o.name for o in DECLARED])
def test_signature_holds_the_declared_parameters(op):
    signature = inspect.signature(getattr(vn, op.name)).parameters
    assert [p for p in signature if p not in FRONT_END] == list(op.parameters)
    taken = inspect.signature(op.arguments.of).parameters
    assert all(STATISTICS.get(p, p) in taken for p in op.parameters)
    assert operations.named(op.name) is op
    if op.command is not None:
        assert operations.named(op.command) is op
    dask = _dask()
    if dask is not None:
        assert set(op.parameters) <= set(inspect.signature(getattr(dask, op.name)).parameters)


VOLUME = np.zeros((4, 5, 6), np.float32)
# One call per family with a bad value for a parameter its declaration checks.
REFUSED = [
    ("average", (VOLUME, vn.ball(1)), {"mode": "sideways"}),
    ("variance", (VOLUME, vn.ball(1)), {"nan_policy": "drop"}),
    ("median_filter", (VOLUME,), {"size": 3, "origin": 5}),
    ("percentile_filter", (VOLUME, 101), {"size": 3}),
    ("hessian_eigen", (VOLUME, -1.0), {}),
    ("structure_tensor_eigen", (VOLUME, 1.0, 1.0), {"eigenvectors": "some"}),
    ("vesselness", (VOLUME, [1.0]), {"method": "guess"}),
    ("gaussian_filter", (VOLUME, 1.0), {"order": -1}),
    ("gaussian_laplace", (VOLUME, 1.0), {"radius": 1.5}),
]


@pytest.mark.parametrize("name, args, keywords", REFUSED, ids=[r[0] for r in REFUSED])
def test_every_layer_refuses_in_the_same_words(name, args, keywords):
    with pytest.raises((TypeError, ValueError)) as everyday:
        getattr(vn, name)(*args, **keywords)
    assert str(everyday.value).startswith(f"{name}(): ")
    dask = _dask()
    if dask is None:
        pytest.skip("the dask extra is absent")
    with pytest.raises(type(everyday.value)) as lazy:
        getattr(dask, name)(*args, **keywords)
    assert str(lazy.value) == str(everyday.value)
