"""The documentation site: the pages in this folder, the API reference read
from the installed packages' docstrings (numpydoc) and the gallery run from
examples/gallery (sphinx-gallery). Built with warnings as errors:

    python -m sphinx -W --keep-going -b html docs build/site
"""

import os

project = "velmora"
author = "the velmora developers"
copyright = "2026, the velmora developers"

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["gallery/index.rst.txt", "gallery/*.ipynb", "gallery/*.zip"]
myst_heading_anchors = 3
# The pages link to README.md, CONTRIBUTING.md and benchmarks/README.md, which
# lie outside this folder and so outside the site; tests/packaging/test_docs.py
# checks that every relative link reaches its file and heading.
suppress_warnings = ["myst.xref_missing"]

# The public functions' signatures are written out in the source; autodoc shows
# them as written, and numpydoc renders the Parameters, Returns, See Also,
# References and Examples sections.
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

sphinx_gallery_conf = {
    "examples_dirs": os.path.join("..", "examples", "gallery"),
    "gallery_dirs": "gallery",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "write_computation_times": False,
}

intersphinx_mapping = {}
html_theme = "alabaster"
html_static_path: list = []
