"""The demo's figure: the winning scale in one colour per sigma, its colour
bar labelled with the sigmas."""

import runpy
import types
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("matplotlib")

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def load_demo():
    """The demo's functions, from its file (not run as the main script)."""
    return types.SimpleNamespace(**runpy.run_path(str(DEMO), run_name="demo"))


def test_the_winning_scale_has_one_colour_per_sigma_and_a_bar_labelled_with_them(
    tmp_path, monkeypatch
):
    demo = load_demo()
    sigmas = [1.0, 1.41, 2.0, 2.83]
    scale = np.array([[0, 1, 2, 3], [3, 2, 1, 0]], np.uint8)
    shown = np.array([[1, 1, 1, 1], [1, 1, 1, 0]], bool)
    panel = demo.scale_panel(scale, shown, sigmas)
    image, cmap, norm, _ = panel
    colours = cmap(norm(np.ma.masked_invalid(image)))
    top, bottom = colours[0], colours[1]
    assert len({tuple(c) for c in top}) == len(sigmas)
    np.testing.assert_array_equal(bottom[:3], top[3:0:-1])
    assert bottom[3][3] == 0  # not shown: transparent
    figures = []
    monkeypatch.setattr(demo.plt, "close", figures.append)
    demo.save_figure(tmp_path / "f.png", "title", [("row", [panel])], ["scale"])
    (bar,) = [ax for ax in figures[0].axes if ax.get_label() == "<colorbar>"]
    assert [t.get_text() for t in bar.get_yticklabels()] == ["1", "1.41", "2", "2.83"]
    assert list(bar.get_yticks()) == [0, 1, 2, 3]
