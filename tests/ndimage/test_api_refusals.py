"""What the everyday API refuses or warns of instead of converting in
silence: complex and object volumes, integers that float32 rounds, and
elements whose weights cannot give a finite mean; the Dask layer takes
the same rules."""

import warnings

import numpy as np
import pytest

import velmora_ndimage as vn
from velmora_core import checks

SHAPE = (6, 7, 8)
BALL = vn.ball(1)


def _volume(dtype):
    return np.arange(np.prod(SHAPE)).reshape(SHAPE).astype(dtype)


CALLS = {
    "average": lambda v: vn.average(v, BALL),
    "variance": lambda v: vn.variance(v, BALL, mask=np.ones(SHAPE, bool)),
    "hessian_eigen": lambda v: vn.hessian_eigen(v, 1.0),
    "vesselness": lambda v: vn.vesselness(v, [1.0]),
    "structure_tensor_eigen": lambda v: vn.structure_tensor_eigen(v, 1.0, 1.0),
    "symmetric_eigen": lambda v: vn.symmetric_eigen(v, v, v, v, v, v),
    "gaussian_filter": lambda v: vn.gaussian_filter(v, 1.0),
    "gaussian_gradient_magnitude": lambda v: vn.gaussian_gradient_magnitude(v, 1.0),
    "gaussian_laplace": lambda v: vn.gaussian_laplace(v, 1.0),
    "median_filter": lambda v: vn.median_filter(v, size=3),
}


REFUSED_VOLUMES = {
    "complex64": _volume(np.complex64),
    "complex list": _volume(np.complex128).tolist(),
    "object": _volume(object),
    "text": _volume("U3"),
    "letters": np.full(SHAPE, "abc"),
}


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("case", REFUSED_VOLUMES)
def test_complex_object_and_text_volumes_are_refused(name, case):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match=rf"{name}\(\): \w+ must hold real numbers"):
            CALLS[name](REFUSED_VOLUMES[case])


# (values, whether float32 rounds one of them)
LOSSLESS_CASES = [
    (np.array([0, 2**24, -(2**24)], np.int64), False),
    (np.array([2**24 + 1], np.int64), True),
    (np.array([0, 2**30, -(2**30)], np.int64), False),
    (np.array([2**62 + 2**39, 2**62 + 2**38], np.int64), True),
    (np.array([2**62 + 2**39], np.int64), False),
    (np.array([-(2**24) - 1], np.int32), True),
    (np.array([2**31 - 2**7], np.int32), False),
    (np.array([2**31 - 1], np.int32), True),
    (np.array([-(2**31)], np.int32), False),
    (np.array([-(2**63)], np.int64), False),
    (np.array([2**63 - 1], np.int64), True),
    (np.array([2**64 - 2**40, 3], np.uint64), False),
    (np.array([2**32 - 1], np.uint32), True),
    # Narrow and float dtypes are not the rule's.
    (np.array([2**15 - 1], np.int16), False),
    (np.array([2**24 + 1], np.float64), False),
]


@pytest.mark.parametrize("values, lossy", LOSSLESS_CASES)
def test_lossless_knows_which_integers_float32_holds(values, lossy):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert checks.lossless("f", "volume", values) is not lossy
    assert len(caught) == int(lossy)


@pytest.mark.parametrize("name", CALLS)
def test_a_rounding_integer_volume_warns_once_at_the_callers_line(name):
    volume = _volume(np.int64) + 2**25 + 1
    with pytest.warns(checks.LossyConversionWarning) as caught:
        CALLS[name](volume)
    assert len(caught) == 1 and caught[0].filename == __file__
    assert str(caught[0].message).startswith(f"{name}(): ")
    if name == "symmetric_eigen":
        # One warning naming every argument that rounds.
        assert all(f"{c} of dtype int64" in str(caught[0].message) for c in ("zz", "yx", "xx"))


def test_exact_integers_pass_without_a_word_and_give_the_float32_result():
    volume = _volume(np.int64) * 2**10  # up to 2**19: exact
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = vn.average(volume, BALL)
    assert np.array_equal(got, vn.average(volume.astype(np.float32), BALL), equal_nan=True)


BAD_ELEMENTS = {
    "weights summing to 0": np.array([1.0, -1.0, 0.0], np.float32).reshape(1, 1, 3),
    "all zero": np.zeros((3, 3, 3), np.float32),
    "a NaN weight": np.array([1.0, np.nan, 1.0]).reshape(1, 1, 3),
    "an Inf weight": np.array([1.0, np.inf, 1.0]).reshape(1, 1, 3),
    "a sum beyond float32": np.array([3e38, 3e38, 1.0], np.float32).reshape(1, 1, 3),
    "a float64 weight beyond float32": np.array([1.0, 1e39, 1.0]).reshape(1, 1, 3),
}


@pytest.mark.parametrize("case", BAD_ELEMENTS)
@pytest.mark.parametrize("function", [vn.average, vn.variance])
def test_an_element_without_a_finite_mean_is_refused(function, case):
    with pytest.raises(ValueError, match=rf"{function.__name__}\(\): element must"):
        function(_volume(np.float32), BAD_ELEMENTS[case])


def test_elements_that_keep_a_finite_mean_pass():
    # Negative weights and zeros are fine while the sum is not 0.
    element = np.array([-1.0, 0.0, 3.0], np.float32).reshape(1, 1, 3)
    volume = _volume(np.float32)
    assert np.isfinite(vn.average(volume, element)).all()
    with pytest.raises(TypeError, match=r"element must be an array of float32 weights"):
        vn.average(volume, element.astype(np.complex64))


def test_the_dask_layer_takes_the_same_rules():
    dask = pytest.importorskip("dask")
    pytest.importorskip("dask.array")
    import dask.array as da

    import velmora_dask as vd

    # Computed in this thread: no pool of Dask's threads left at exit.
    with dask.config.set(scheduler="synchronous"):
        _dask_rules(da, vd)


DASK_CALLS = {
    "average": lambda vd, v: vd.average(v, BALL),
    "variance": lambda vd, v: vd.variance(v, BALL, mask=np.ones(SHAPE, bool)),
    "hessian_eigen": lambda vd, v: vd.hessian_eigen(v, 1.0),
    "vesselness": lambda vd, v: vd.vesselness(v, [1.0]),
    "gaussian_filter": lambda vd, v: vd.gaussian_filter(v, 1.0),
    "gaussian_gradient_magnitude": lambda vd, v: vd.gaussian_gradient_magnitude(v, 1.0),
    "gaussian_laplace": lambda vd, v: vd.gaussian_laplace(v, 1.0),
    "maximum_filter": lambda vd, v: vd.maximum_filter(v, size=3, mask=np.ones(SHAPE, bool)),
}


@pytest.mark.parametrize("name", DASK_CALLS)
@pytest.mark.parametrize(
    "case, lazy",
    [
        pytest.param("complex64", False, id="complex64"),
        pytest.param("complex64", True, id="lazy complex64"),
        pytest.param("object", True, id="lazy object"),
        pytest.param("letters", False, id="letters"),
    ],
)
def test_the_dask_layer_refuses_them_before_building_a_graph(name, case, lazy):
    da = pytest.importorskip("dask.array")
    import velmora_dask as vd

    volume = REFUSED_VOLUMES[case]
    given = da.from_array(volume, chunks=3) if lazy else volume
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match=rf"{name}\(\): volume must hold real numbers"):
            DASK_CALLS[name](vd, given)


def _dask_rules(da, vd):
    volume = _volume(np.float32)
    lazy = da.from_array(volume, chunks=3)
    for given in (volume.astype(np.complex64), lazy.astype(np.complex64), lazy.astype(object)):
        with pytest.raises(TypeError, match=r"volume must hold real numbers"):
            vd.hessian_eigen(given, 1.0)
    with pytest.raises(TypeError, match=r"zz must hold real numbers"):
        vd.symmetric_eigen(*([lazy.astype(np.complex64)] + [lazy] * 5))
    with pytest.raises(ValueError, match=r"average\(\): element must"):
        vd.average(lazy, BAD_ELEMENTS["weights summing to 0"])
    rounding = _volume(np.int64) + 2**25 + 1
    for given in (rounding, da.from_array(rounding, chunks=3)):
        with pytest.warns(checks.LossyConversionWarning) as caught:
            vd.vesselness(given, [1.0])
        assert len(caught) == 1 and caught[0].filename == __file__
    with pytest.warns(checks.LossyConversionWarning) as caught:
        vd.symmetric_eigen(*[rounding] * 6)
    assert len(caught) == 1 and caught[0].filename == __file__
