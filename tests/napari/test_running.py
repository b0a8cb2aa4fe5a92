"""A widget's run off the viewer's thread: the event loop keeps turning
during a 256**3 vesselness, Cancel stops it within a second and leaves the
viewer as it was, and the next run on the same worker threads completes;
the manifest validates and its sample opens with its voxel size in µm."""

import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("napari")
pytest.importorskip("pytestqt")

from qtpy.QtCore import QTimer  # noqa: E402

import velmora_ndimage  # noqa: E402
from velmora_napari.sample import SPACING  # noqa: E402


@pytest.fixture(scope="module")
def big():
    return np.random.default_rng(0).random((256, 256, 256), np.float32)


def vesselness_widget(open_widget, viewer, volume, scales):
    layer = viewer.add_image(volume, name="big", scale=(2.0, 1.0, 1.0))
    widget = open_widget(viewer, "Vesselness")
    widget.image.value = layer
    widget.scales.value = scales
    return widget


def test_the_event_loop_turns_while_a_256_cube_computes(
    make_napari_viewer, open_widget, qtbot, big
):
    viewer = make_napari_viewer()
    widget = vesselness_widget(open_widget, viewer, big, "1, 2")
    ticks = []
    timer = QTimer()
    timer.timeout.connect(lambda: ticks.append(time.perf_counter()))
    timer.start(10)
    job = widget.run()
    start = time.perf_counter()
    qtbot.waitUntil(lambda: not job.running, timeout=120000)
    elapsed = time.perf_counter() - start
    timer.stop()
    assert job.outcome == "done"
    # A timer of 10 ms, starved, would tick once or twice in the whole run.
    during = [t for t in ticks if t <= start + elapsed]
    assert len(during) >= 10 * elapsed, (len(during), elapsed)
    assert np.array_equal(
        viewer.layers["big vesselness"].data,
        velmora_ndimage.vesselness(big, [1, 2], spacing=(2.0, 1.0, 1.0)),
    )


def test_cancel_stops_a_run_within_a_second(make_napari_viewer, open_widget, qtbot, big):
    viewer = make_napari_viewer()
    widget = vesselness_widget(open_widget, viewer, big, "1, 2, 3, 4, 5, 6, 7, 8")
    job = widget.run()
    qtbot.wait(300)
    assert job.running
    asked = time.perf_counter()
    widget.cancel_button.clicked()
    qtbot.waitUntil(lambda: not job.running, timeout=30000)
    assert time.perf_counter() - asked < 1.0
    assert job.outcome == "cancelled" and "big vesselness" not in viewer.layers
    assert widget.run_button.enabled and not widget.cancel_button.enabled
    # The request went with the run it stopped.
    widget.scales.value = "1"
    small = big[:16, :16, :16].copy()
    widget.image.value = viewer.add_image(small, name="small", scale=(2.0, 1.0, 1.0))
    job = widget.run()
    qtbot.waitUntil(lambda: not job.running, timeout=30000)
    assert job.outcome == "done"
    assert np.array_equal(
        viewer.layers["small vesselness"].data,
        velmora_ndimage.vesselness(small, 1, spacing=(2.0, 1.0, 1.0)),
    )


def test_the_manifest_validates_and_the_sample_opens_with_its_voxel_size(make_napari_viewer):
    checked = subprocess.run(
        [sys.executable, "-m", "npe2", "validate", "velmora", "--imports"],
        capture_output=True,
        text=True,
    )
    assert checked.returncode == 0, checked.stdout + checked.stderr
    viewer = make_napari_viewer()
    (layer,) = viewer.open_sample("velmora", "tubes")
    assert layer.ndim == 3 and tuple(layer.scale) == SPACING
    assert [str(u) for u in layer.units] == ["micrometer"] * 3
