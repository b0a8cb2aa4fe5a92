"""The typing stubs (velmora-stubs/__init__.pyi) agree with the compiled module:
the same functions in the same order, the same number of positional-only
parameters, None results, float32 array outputs, and the compiled docstring
as the first line of each stub docstring."""

import ast
import re
from pathlib import Path

import pytest

import velmora

STUB = Path(__file__).resolve().parents[2] / "velmora-stubs" / "__init__.pyi"
# Zero-based positions of the arrays each function writes into.
OUTPUTS = {"average": {1}, "variance": {1}, "hessian": set(range(9, 21))}
INPUT_TYPES = {"npt.ArrayLike", "npt.NDArray[np.float32]"}
OUTPUT_TYPE = "npt.NDArray[np.float32]"


def stub_functions(path=STUB):
    tree = ast.parse(path.read_text(), filename=str(path))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def compiled_functions():
    return [
        name
        for name, value in vars(velmora).items()
        if not name.startswith("__") and callable(value)
    ]


def compiled_signature(name):
    """(parameter count, docstring text) from the compiled function's __doc__."""
    signature, _, text = getattr(velmora, name).__doc__.partition("\n\n")
    return len(re.findall(r"\barg\d+: ", signature)), text.rstrip("\n")


def test_same_functions_in_the_same_order():
    assert list(stub_functions()) == compiled_functions() == list(OUTPUTS)
    tree = ast.parse(STUB.read_text())
    exported = [
        node.value
        for node in tree.body
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]
    ]
    assert [ast.literal_eval(v) for v in exported] == [compiled_functions()]


@pytest.mark.parametrize("name", list(OUTPUTS))
def test_signature_matches_compiled_function(name):
    count, compiled_doc = compiled_signature(name)
    node = stub_functions()[name]
    args = node.args
    assert len(args.posonlyargs) == count
    assert not (args.args or args.kwonlyargs or args.vararg or args.kwarg or args.defaults)
    assert isinstance(node.returns, ast.Constant) and node.returns.value is None
    for position, arg in enumerate(args.posonlyargs):
        annotation = ast.unparse(arg.annotation)
        if position in OUTPUTS[name]:
            assert annotation == OUTPUT_TYPE, (arg.arg, annotation)
        else:
            assert annotation in INPUT_TYPES, (arg.arg, annotation)
    assert ast.get_docstring(node).splitlines()[0] == compiled_doc


def test_installed_stubs_are_this_tree_s():
    # A wheel places the stub package beside the extension module.
    installed = Path(velmora.__file__).parent / "velmora-stubs" / "__init__.pyi"
    if not installed.exists():
        pytest.skip(f"velmora imported from {velmora.__file__}, not from an installed wheel")
    assert installed.read_text() == STUB.read_text(), f"{installed} is stale: reinstall velmora"
