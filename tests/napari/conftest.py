"""The plugin's tests need napari with a Qt binding and pytest-qt (the
`napari` extra) and a display: under CI, xvfb-run (.ci/napari.sh). Without
them they are skipped."""

import importlib.util
import os

import pytest

MISSING = [m for m in ("napari", "pytestqt", "magicgui") if importlib.util.find_spec(m) is None]
if MISSING:
    REASON = f"needs {', '.join(MISSING)} (pip install '.[napari]')"
elif not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
    REASON = "needs a display (xvfb-run -a python -m pytest tests/napari)"
else:
    REASON = None


def pytest_collection_modifyitems(config, items):
    if REASON is None:
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for item in items:
        if str(item.fspath).startswith(here):
            item.add_marker(pytest.mark.skip(reason=REASON))


@pytest.fixture
def open_widget():
    """Opens a widget as Plugins → velmora → <name> does (and `napari -w
    velmora <name>`), docked in `viewer`'s window; returns the widget."""

    def opened(viewer, name):
        _, widget = viewer.window.add_plugin_dock_widget("velmora", name)
        return widget

    return opened
