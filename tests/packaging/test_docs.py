"""The examples in README.md, docs/*.md and CONTRIBUTING.md, run as written.

A ```python block whose first line starts with `>>>` is a doctest session,
compared as doctest compares (ELLIPSIS and NORMALIZE_WHITESPACE on); any
other ```python block is run as a script. A `>>>` session outside a ```python
block is run as a session too, so that no example escapes. Shell commands and
plain output go in blocks of other languages and are not run.

Each example runs alone, in a fresh namespace and in a temporary working
directory, so it must hold its own imports, data and files. One that
imports an optional package is skipped where that package is missing.

Beside the examples: every relative link reaches its file (and heading),
and every public function and command operation is in its documents.
"""

import doctest
import re
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", ROOT / "CONTRIBUTING.md", *sorted((ROOT / "docs").glob("*.md"))]

# Top-level names an example may import that the test extra does not bring,
# with the module whose absence skips the example.
OPTIONAL = {
    "dask": "dask.array",
    "velmora_dask": "dask.array",
    "distributed": "distributed",
    "zarr": "zarr",
    "nibabel": "nibabel",
    "tifffile": "tifffile",
    "matplotlib": "matplotlib",
}
IMPORTED = re.compile(r"^[ \t]*(?:(?:>>>|\.\.\.)[ \t]+)?(?:from|import)[ \t]+(\w+)", re.MULTILINE)
FENCE = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>`{3,}|~{3,})[ \t]*(?P<info>[^`]*)$")
SESSION = re.compile(r"^[ \t]*>>>")
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def examples(path):
    """(first line, source) of every example in the Markdown file `path`."""
    lines = path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if opening:
            indent, fence = opening["indent"], opening["fence"]
            closing = re.compile(rf"^[ \t]*{re.escape(fence[0])}{{{len(fence)},}}[ \t]*$")
            end = next((j for j in range(i + 1, len(lines)) if closing.match(lines[j])), None)
            if end is None:
                raise ValueError(f"{path}:{i + 1}: the block opened here is never closed")
            if opening["info"].split()[:1] == ["python"]:
                body = [
                    line[len(indent) :] if line.startswith(indent) else line.lstrip()
                    for line in lines[i + 1 : end]
                ]
                yield i + 2, "\n".join(body) + "\n"
            i = end + 1
        elif SESSION.match(lines[i]):
            end = next((j for j in range(i, len(lines)) if not lines[j].strip()), len(lines))
            yield i + 1, textwrap.dedent("\n".join(lines[i:end])) + "\n"
            i = end
        else:
            i += 1


CASES = [
    pytest.param(path, line, source, id=f"{path.relative_to(ROOT).as_posix()}:{line}")
    for path in DOCUMENTS
    for line, source in examples(path)
]


@pytest.mark.parametrize("path, line, source", CASES)
def test_example(path, line, source, tmp_path, monkeypatch):
    for name in sorted(set(IMPORTED.findall(source)) & OPTIONAL.keys()):
        pytest.importorskip(OPTIONAL[name])
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    namespace = {"__name__": "__main__"}
    if SESSION.match(source):
        # lineno is the line before the session, so that doctest's reports
        # name the lines of the file.
        test = doctest.DocTestParser().get_doctest(
            source, namespace, f"{path.name}:{line}", str(path), line - 1
        )
        report = []
        runner = doctest.DocTestRunner(optionflags=FLAGS)
        failed, attempted = runner.run(test, out=report.append)
        assert attempted and not failed, "".join(report)
    else:
        # Blank lines before the source, so that a traceback names the line
        # in the file.
        exec(compile("\n" * (line - 1) + source, str(path), "exec"), namespace)


LINK = re.compile(r"\]\((?!https?:|mailto:)([^)\s]*)\)")


def anchors(path):
    """The anchors GitHub makes of the headings of the Markdown file `path`."""
    text = re.sub(r"^```.*?^```", "", path.read_text(encoding="utf-8"), flags=re.M | re.S)
    headings = re.findall(r"^#+[ \t]+(.+?)[ \t]*$", text, re.MULTILINE)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}


@pytest.mark.parametrize("path", DOCUMENTS, ids=lambda p: p.relative_to(ROOT).as_posix())
def test_links_reach_their_files_and_headings(path):
    broken = []
    for target in LINK.findall(path.read_text(encoding="utf-8")):
        name, _, anchor = target.partition("#")
        linked = (path.parent / name).resolve() if name else path
        headed = not anchor or linked.suffix != ".md" or anchor in anchors(linked)
        if not (linked.exists() and headed):
            broken.append(target)
    assert not broken, f"{path.name}: links to nothing: {broken}"


def test_every_public_function_and_operation_is_documented():
    # The everyday API in README's table and its reference page, the Dask
    # layer's in its page, every command operation in the command's usage,
    # its page's table of operations and its --help.
    import velmora_ndimage

    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    ndimage_page = (ROOT / "docs" / "velmora_ndimage.md").read_text(encoding="utf-8")
    missing = [
        name
        for name in velmora_ndimage.__all__
        if f"| `{name}(" not in readme or f"`{name}" not in ndimage_page
    ]
    dask = pytest.importorskip("velmora_dask")
    dask_page = (ROOT / "docs" / "dask.md").read_text(encoding="utf-8")
    missing += [f"velmora_dask.{name}" for name in dask.__all__ if f"`{name}(" not in dask_page]
    from velmora_cli.command import main, parser, table

    cli_page = (ROOT / "docs" / "command-line.md").read_text(encoding="utf-8")
    usage = main.__doc__ or ""
    described = parser.parser().format_help()
    missing += [
        f"velmora-filter {name}"
        for name in table.NAMES
        if f"`{name}`" not in cli_page.split("## Usage", 1)[1].split("| option |", 1)[0]
        or not re.search(rf"\b{name}\b", usage)
        or name not in described
    ]
    assert not missing, f"not documented: {missing}"
