"""The layers' imports, read from the sources: the napari plugin reaches the
everyday API, the Dask layer and the core, the command line the Dask layer
and the core, the Dask layer and the everyday API the core, the core none
of them, and nothing the plugin; and no package imports another's
underscore names."""

import ast
from pathlib import Path

import pytest

PYTHON = Path(__file__).resolve().parents[2] / "tools" / "filters" / "python"

# What each package may import of velmora's packages (besides itself).
ALLOWED = {
    "velmora_core": set(),
    "velmora_ndimage": {"velmora_core"},
    "velmora_dask": {"velmora_core"},
    "velmora_cli": {"velmora_core", "velmora_dask"},
    "velmora_napari": {"velmora_core", "velmora_ndimage", "velmora_dask"},
}
OURS = set(ALLOWED) | {"velmora"}


def imports(path):
    """(module, names) of every import in the file, relative ones resolved
    against its package."""
    package = path.relative_to(PYTHON).parent.parts
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name, []
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package[: len(package) - node.level + 1]
                module = ".".join(base + ((node.module,) if node.module else ()))
            else:
                module = node.module or ""
            yield module, [a.name for a in node.names]


SOURCES = sorted(p for package in ALLOWED for p in (PYTHON / package).rglob("*.py"))


@pytest.mark.parametrize("path", SOURCES, ids=[str(p.relative_to(PYTHON)) for p in SOURCES])
def test_each_layer_imports_only_the_layers_below_it_by_public_names(path):
    own = path.relative_to(PYTHON).parts[0]
    for module, names in imports(path):
        parts = module.split(".")
        if parts[0] not in OURS or parts[0] == own:
            continue
        assert parts[0] in ALLOWED[own] | {"velmora"}, f"{own} imports {module}"
        private = [p for p in parts[1:] if p.startswith("_")]
        private += [n for n in names if n.startswith("_") and len(parts) == 1]
        assert not private, f"{own} imports {module} {names}: another package's private names"
