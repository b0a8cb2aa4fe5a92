"""The public functions' documentation as help() shows it: a short
signature, numpydoc Parameters and Returns sections whose parameters are
the signature's, and the shared entries filled in alike in both layers."""

import inspect
import pydoc
import re

import pytest

import velmora_ndimage as vn
from velmora_core import docstrings


def _dask_functions():
    try:
        import velmora_dask as vd
    except ImportError:  # pragma: no cover - the dask extra is absent
        return []
    try:
        return [("velmora_dask", name, getattr(vd, name)) for name in vd.__all__]
    except ImportError:
        return []


PUBLIC = [("velmora_ndimage", name, getattr(vn, name)) for name in vn.__all__]
PUBLIC += _dask_functions()


def section(doc, title):
    """The lines of a numpydoc section, or None where it is absent."""
    heading = rf"^{title}\n-{{{len(title)}}}\n"
    match = re.search(heading + r"(.*?)(?=^\w[\w ]*\n-+\n|\Z)", doc, re.M | re.S)
    return None if match is None else match.group(1)


def documented(parameters):
    """The names a Parameters section documents ("a, b : float" is two)."""
    names = []
    for line in parameters.splitlines():
        if line and not line[0].isspace():
            names += [n.strip() for n in line.split(" : ")[0].split(",")]
    return names


@pytest.mark.parametrize("module, name, function", PUBLIC, ids=lambda v: str(v)[:40])
def test_sections_match_the_signature(module, name, function):
    doc = inspect.getdoc(function)
    parameters, returns = section(doc, "Parameters"), section(doc, "Returns")
    assert parameters is not None and returns is not None and returns.strip()
    assert documented(parameters) == list(inspect.signature(function).parameters)
    # Every shared entry named was filled in.
    assert not re.search(r"^\s*\{\w+\}\s*$", doc, re.M)


@pytest.mark.parametrize("module, name, function", PUBLIC, ids=lambda v: str(v)[:40])
def test_help_shows_annotations_as_written(module, name, function):
    # An alias such as numpy.typing.ArrayLike stays its name, not the
    # hundreds of characters of the union it stands for.
    signature = inspect.signature(function)
    annotations = [p.annotation for p in signature.parameters.values()]
    annotations.append(signature.return_annotation)
    longest = max(len(inspect.formatannotation(a)) for a in annotations)
    assert longest <= 60, signature
    text = pydoc.plain(pydoc.render_doc(function))
    assert "_SupportsArray" not in text and "_NestedSequence" not in text


def test_shared_entries_read_the_same_in_both_layers():
    pytest.importorskip("dask.array")
    import velmora_dask as vd

    for name in ("hessian_eigen", "vesselness", "structure_tensor_eigen", "average"):
        for key in ("mode", "moving_mode", "cval", "moving_cval", "truncate", "spacing"):
            entry = docstrings.SHARED[key]
            in_vn = entry in inspect.getdoc(getattr(vn, name))
            assert in_vn == (entry in inspect.getdoc(getattr(vd, name))), (name, key)
    assert docstrings.SHARED["threads"] in inspect.getdoc(vn.vesselness)


def test_filled_indents_an_entry_as_its_line():
    def f(mode, threads):
        """Summary.

        Parameters
        ----------
        {mode}
        {threads}
        """

    doc = docstrings.filled(f).__doc__
    assert documented(section(doc, "Parameters")) == ["mode", "threads"]
    assert docstrings.SHARED["threads"] in doc


# Every public function of velmora_ndimage shows itself in an Examples
# section that runs as a doctest, names its neighbours in See Also, and the
# published measures cite their papers in References.
CITED = {"vesselness": 4, "structure_tensor_eigen": 2}


@pytest.mark.parametrize("name", vn.__all__)
def test_examples_run_as_doctests(name, monkeypatch, tmp_path):
    import doctest

    function = getattr(vn, name)
    doc = inspect.getdoc(function)
    assert section(doc, "Examples") and section(doc, "See Also"), name
    references = section(doc, "References") or ""
    assert len(re.findall(r"^\.\. \[\d+\]", references, re.M)) == CITED.get(name, 0)
    monkeypatch.chdir(tmp_path)
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    test = doctest.DocTestParser().get_doctest(doc, {}, f"velmora_ndimage.{name}", None, 0)
    report = []
    failed, attempted = doctest.DocTestRunner(optionflags=flags).run(test, out=report.append)
    assert attempted and not failed, "".join(report)
