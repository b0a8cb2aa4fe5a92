"""The module as Python sees it: attributes, docstrings, argument-mismatch
errors, import without NumPy, and the entry point the interpreter looks up.
Runs on Python 2.7 and 3."""

import subprocess
import sys

try:
    from shutil import which
except ImportError:  # Python 2
    from distutils.spawn import find_executable as which

import numpy as np
import pytest

import velmora

VOLUME = "numpy.ndarray[float32]"


def signature(count):
    return "(" + ", ".join("arg%d: %s" % (k, VOLUME) for k in range(count)) + ") -> None"


FUNCTIONS = {
    "average": (3, "average c++ function moving filters"),
    "variance": (3, "variance c++ function moving filters"),
    "hessian": (21, "hessian c++ function not moving filters"),
}


def test_module_holds_exactly_the_three_functions_in_order():
    assert velmora.__doc__ is None
    own = [k for k in vars(velmora) if not (k.startswith("__") and k.endswith("__"))]
    expected = ["average", "variance", "hessian"]
    if sys.version_info[0] == 2:  # whose dictionaries keep no insertion order
        own, expected = sorted(own), sorted(expected)
    assert own == expected


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_and_attributes(name):
    count, doc = FUNCTIONS[name]
    function = getattr(velmora, name)
    assert function.__name__ == name
    assert function.__module__ == "velmora"
    assert function.__doc__ == name + signature(count) + "\n\n" + doc + "\n"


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
    head = (name + "(): incompatible function arguments. The following argument types are "
            "supported:\n    1. " + signature(FUNCTIONS[name][0]) + "\n\nInvoked with: ")
    assert message.startswith(head)
    assert all((a == 0).all() for a in outputs)


def test_one_number_gives_the_four_line_message():
    with pytest.raises(TypeError) as info:
        velmora.average(5)
    lines = str(info.value).split("\n")
    assert len(lines) == 4 and lines[2] == "" and lines[3] == "Invoked with: 5"


def test_import_does_not_import_numpy():
    code = "import sys, velmora; print('numpy' in sys.modules)"
    assert subprocess.check_output([sys.executable, "-c", code]).strip() == b"False"


# The entry point each interpreter line looks up, and the C API call with
# which it creates the module object.
ENTRY = {
    2: ("initvelmora", "Py_InitModule4_64"),
    3: ("PyInit_velmora", "PyModuleDef_Init"),
}


@pytest.mark.skipif(not which("nm"), reason="no nm on PATH")
def test_entry_point_and_module_creation():
    symbols = subprocess.check_output(["nm", "-D", velmora.__file__]).decode().split("\n")
    exported = [line.split()[-1] for line in symbols if " T " in line]
    imported = [line.split()[-1] for line in symbols if " U " in line]
    entry, create = ENTRY[sys.version_info[0]]
    assert [name for name in exported if name.startswith(("init", "PyInit_"))] == [entry]
    assert create in imported
