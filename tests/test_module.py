"""The module as Python sees it: attributes, docstrings, argument-mismatch
errors and import without NumPy."""

import subprocess
import sys

import numpy as np
import pytest

import velmora

VOLUME = "numpy.ndarray[float32]"


def signature(count):
    return "(" + ", ".join(f"arg{k}: {VOLUME}" for k in range(count)) + ") -> None"


FUNCTIONS = {
    "average": (3, "average c++ function moving filters"),
    "variance": (3, "variance c++ function moving filters"),
    "hessian": (21, "hessian c++ function not moving filters"),
}


def test_module_holds_exactly_the_three_functions_in_order():
    assert velmora.__doc__ is None
    own = [k for k in vars(velmora) if not (k.startswith("__") and k.endswith("__"))]
    assert own == ["average", "variance", "hessian"]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_and_attributes(name):
    count, doc = FUNCTIONS[name]
    function = getattr(velmora, name)
    assert function.__name__ == name
    assert function.__module__ == "velmora"
    assert function.__doc__ == f"{name}{signature(count)}\n\n{doc}\n"


def _arrays(n):
    return [np.zeros((1, 1, 1), np.float32) for _ in range(n)]


MISMATCHES = {
    "average-one-number": ("average", [5], {}),
    "average-two": ("average", _arrays(2), {}),
    "average-four": ("average", _arrays(4), {}),
    "average-keywords": ("average", [], dict(zip(["imInNumpy", "imOuNumpy", "stElNumpy"],
                                                 _arrays(3)))),
    "variance-extra-keyword": ("variance", _arrays(3), {"x": 1}),
    "variance-unconvertible": ("variance", [object()] + _arrays(2), {}),
    "hessian-twenty": ("hessian", _arrays(20), {}),
    "hessian-twenty-two": ("hessian", _arrays(22), {}),
    "hessian-keyword": ("hessian", _arrays(21), {"arg0": 1}),
}


@pytest.mark.parametrize("case", MISMATCHES, ids=list(MISMATCHES))
def test_argument_mismatch_type_error(case):
    name, args, kwargs = MISMATCHES[case]
    outputs = [a for a in args if isinstance(a, np.ndarray)]
    with pytest.raises(TypeError) as info:
        getattr(velmora, name)(*args, **kwargs)
    message = str(info.value)
    head = (f"{name}(): incompatible function arguments. The following argument types are "
            f"supported:\n    1. {signature(FUNCTIONS[name][0])}\n\nInvoked with: ")
    assert message.startswith(head)
    assert all((a == 0).all() for a in outputs)


def test_one_number_gives_the_four_line_message():
    with pytest.raises(TypeError) as info:
        velmora.average(5)
    lines = str(info.value).split("\n")
    assert len(lines) == 4 and lines[2] == "" and lines[3] == "Invoked with: 5"


def test_import_does_not_import_numpy():
    code = "import sys, velmora; print('numpy' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            check=True)
    assert result.stdout.strip() == "False"
