"""The widgets in a headless viewer, each opened as the Plugins menu opens
it: each computes a layer with an anisotropic scale into output layers on
the input's voxels (its scale, translate and units), bit for bit the direct call
with the scale as the spacing; a Dask-backed layer lazily through
velmora_dask, a pyramid's preview on its coarsest level, reading nothing on
the viewer's thread; refusals reach napari's notifications."""

import threading

import numpy as np
import pytest

pytest.importorskip("napari")
pytest.importorskip("pytestqt")

import velmora_dask  # noqa: E402
import velmora_ndimage  # noqa: E402
from velmora_napari import widgets  # noqa: E402
from velmora_napari.layers import PREVIEW_EDGE  # noqa: E402
from velmora_napari.sample import tubes  # noqa: E402

SCALE = (2.0, 0.5, 0.75)
TRANSLATE = (1.0, -2.0, 3.0)
UNITS = "nanometer"


@pytest.fixture
def volume():
    v = tubes((12, 14, 16), seed=3)
    v[3, 4, 5] = np.nan  # NaN as missing in the local statistics
    return v


@pytest.fixture
def viewer(make_napari_viewer):
    return make_napari_viewer()


def run(qtbot, widget, timeout=20000):
    job = widget.run()
    assert job is not None
    qtbot.waitUntil(lambda: not job.running, timeout=timeout)
    return job


def same(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def setup_local(w, viewer, v):
    mask = viewer.add_labels(
        (np.arange(v.size).reshape(v.shape) % 3 != 0).astype(np.uint8), scale=SCALE, units=UNITS
    )
    w.statistic.value, w.shape.value, w.radius.value = "variance", "ball", 1.6
    w.mode.value, w.mask.value, w.nan_missing.value = "nearest", mask, True
    element = widgets.element("t", "ball", 1.6, SCALE)
    expected = velmora_ndimage.variance(
        v, element, mask=mask.data != 0, nan_policy="omit", mode="nearest"
    )
    return {"variance": expected}


def setup_vessels(w, viewer, v):
    w.method.value, w.bright.value, w.scales.value = "jerman", False, "0.8, 1.5"
    w.scale_index.value = w.direction.value = True
    r, i, d = velmora_ndimage.vesselness(
        v, [0.8, 1.5], method="jerman", bright=False, spacing=SCALE, scale=True, direction=True
    )
    # The labels layer's 0 is the background: the scales are 1 and 2 there.
    labels = np.where(r > 0, i.astype(np.int64) + 1, 0)
    return {"vesselness": r, "scale index": labels, "direction": np.moveaxis(np.abs(d), 0, -1)}


def setup_tensor(w, viewer, v):
    w.sigma.value, w.rho.value, w.grid.value = 0.7, 1.5, 4
    _, d = velmora_ndimage.structure_tensor_eigen(
        v, 0.7, 1.5, spacing=SCALE, eigenvectors="smallest"
    )
    return {"fibre direction": np.moveaxis(np.abs(d), 0, -1), "fibres": d}


def setup_hessian(w, viewer, v):
    w.sigma.value = 1.2
    values, _ = velmora_ndimage.hessian_eigen(v, 1.2, spacing=SCALE, eigenvectors=False)
    return {f"Hessian λ{k + 1}": values[k] for k in range(3)}


# By the name the Plugins menu shows.
CASES = {
    "Local statistics": setup_local,
    "Vesselness": setup_vessels,
    "Structure tensor": setup_tensor,
    "Hessian eigenvalues": setup_hessian,
}


@pytest.mark.parametrize("name", CASES)
def test_each_widget_gives_the_direct_call_on_the_inputs_voxels(
    viewer, open_widget, qtbot, volume, name
):
    image = viewer.add_image(volume, name="v", scale=SCALE, translate=TRANSLATE, units=UNITS)
    widget = open_widget(viewer, name)
    widget.image.value = image
    expected = CASES[name](widget, viewer, volume)
    assert run(qtbot, widget).outcome == "done"
    for suffix, values in expected.items():
        out = viewer.layers[f"v {suffix}"]
        assert tuple(out.scale) == SCALE and tuple(out.translate) == TRANSLATE, suffix
        assert out.units == image.units, suffix
        if suffix == "fibres":
            # Vectors every 4 voxels from 2: the direction there, in voxels.
            picked = values[:, 2::4, 2::4, 2::4].reshape(3, -1).T
            steps = out.data[:, 1] * np.array(SCALE)
            unit = steps / np.linalg.norm(steps, axis=1)[:, None]
            assert np.allclose(unit, picked, atol=1e-6, equal_nan=True)
            assert np.array_equal(out.data[0, 0], [2, 2, 2])
        else:
            assert same(out.data, values), suffix
    # The same units on every layer: napari draws with them.
    assert viewer.layers.extent.units == image.units


def test_a_dask_layer_computes_lazily_and_a_pyramid_previews_its_coarsest_level(
    viewer, open_widget, qtbot
):
    import dask.array as da

    v = tubes((16, 16, 20), seed=4)
    lazy = viewer.add_image(da.from_array(v, chunks=(8, 8, 10)), name="lazy", scale=SCALE)
    widget = open_widget(viewer, "Vesselness")
    widget.scales.value = "1"
    widget.image.value = lazy
    assert run(qtbot, widget).outcome == "done"
    out = viewer.layers["lazy vesselness"]
    assert isinstance(out.data, da.Array) and tuple(out.scale) == SCALE
    assert same(out.data.compute(), velmora_ndimage.vesselness(v, 1, spacing=SCALE))

    coarse = v[::2, ::2, ::2].copy()
    viewer.add_image([v, coarse], name="pyramid", scale=SCALE, multiscale=True)
    widget.image.value = viewer.layers["pyramid"]
    widget.preview.value = True
    assert run(qtbot, widget).outcome == "done"
    out = viewer.layers["pyramid vesselness (preview)"]
    twice = tuple(2 * s for s in SCALE)
    assert tuple(out.scale) == twice and isinstance(out.data, np.ndarray)
    assert same(out.data, velmora_ndimage.vesselness(coarse, 1, spacing=twice))
    widget.preview.value = False
    assert run(qtbot, widget).outcome == "done"
    level0 = viewer.layers["pyramid vesselness"]
    assert same(np.asarray(level0.data), velmora_dask.vesselness(v, 1, spacing=SCALE).compute())


@pytest.mark.parametrize(
    "shape, radius, spacing, extents, inside, outside",
    [
        # z's 2 um voxels reach 1 voxel; an offset of exactly the radius is in.
        ("ball", 2.0, (2.0, 1.0, 1.0), (3, 5, 5), [(0, 2, 2), (1, 0, 2)], [(0, 2, 3), (0, 1, 1)]),
        ("ball", 0.4, (2.0, 0.5, 0.75), (1, 1, 1), [(0, 0, 0)], []),
        ("box", 2.0, (2.0, 1.0, 0.75), (3, 5, 7), [(0, 0, 0), (2, 4, 6)], []),
    ],
)
def test_elements_of_physical_radius(shape, radius, spacing, extents, inside, outside):
    element = widgets.element("t", shape, radius, spacing)
    assert element.shape == extents and element.dtype == np.float32
    assert all(element[i] == 1 for i in inside) and all(element[i] == 0 for i in outside)
    assert np.array_equal(element, element[::-1, ::-1, ::-1])


def refusal_layers(viewer):
    # (napari itself refuses a scale of 0.)
    v = np.ones((6, 7, 8), np.float32)
    return {
        "2-D": viewer.add_image(v[0], name="flat"),
        "RGB": viewer.add_image(np.ones((6, 7, 8, 3), np.float32), name="rgb", rgb=True),
        "negative scale": viewer.add_image(v, name="negative", scale=(1.0, 1.0, -0.5)),
    }


REFUSALS = {
    "2-D": "is 2-D; give a 3-D volume",
    "RGB": "is RGB",
    "negative scale": "the voxel size must be positive",
}


@pytest.fixture
def shown():
    """The messages of napari's notifications, in order."""
    from napari.utils.notifications import notification_manager

    messages = []

    def keep(notification):
        messages.append(str(notification.message))

    notification_manager.notification_ready.connect(keep)
    yield messages
    notification_manager.notification_ready.disconnect(keep)


def test_refusals_go_to_the_notifications(viewer, open_widget, qtbot, shown):
    layers = refusal_layers(viewer)
    widget = open_widget(viewer, "Vesselness")
    for case, layer in layers.items():
        widget.image.value = layer
        assert widget.run() is None, case
        assert REFUSALS[case] in shown[-1], (case, shown[-1])
    # Values the core refuses arrive from the worker, as its message.
    widget.image.value = viewer.add_image(np.ones((6, 7, 8), np.float32), name="ok")
    widget.scales.value = "two"
    assert widget.run() is None and "scales must be numbers" in shown[-1]
    widget.scales.value = "-1"
    assert run(qtbot, widget).outcome == "refused"
    assert shown[-1].startswith("vesselness: vesselness()"), shown[-1]


# The widget, its values, the layers the picture shows (by the input's
# name and a suffix) and whether in 3-D.
SHOTS = {
    "local-statistics": (
        "Local statistics",
        {"radius": 2.0, "statistic": "variance"},
        ["variance"],
        False,
    ),
    "vesselness": ("Vesselness", {"scales": "1.5, 2.5", "scale_index": True}, ["vesselness"], True),
    "structure-tensor": (
        "Structure tensor",
        {"sigma": 1.0, "rho": 3.0, "grid": 4},
        ["", "fibres"],
        False,
    ),
    "hessian-eigen": ("Hessian eigenvalues", {"sigma": 2.0}, ["Hessian λ3"], False),
}


@pytest.mark.parametrize("shot", SHOTS)
def test_screenshot_of_each_widget_with_its_result(
    make_napari_viewer, open_widget, qtbot, tmp_path, shot
):
    """Saves the window with the widget docked and its result on the sample
    (into $VELMORA_SCREENSHOTS when set, as docs/images holds them)."""
    import os

    from velmora_napari.sample import tubes_layer

    viewer = make_napari_viewer(show=True)
    ((data, options, _),) = tubes_layer()
    image = viewer.add_image(data, **options)
    name, values, shown, volume = SHOTS[shot]
    widget = open_widget(viewer, name)
    widget.image.value = image
    for key, value in values.items():
        getattr(widget, key).value = value
    assert run(qtbot, widget).outcome == "done"
    names = {f"tubes {suffix}".strip() for suffix in shown}
    for layer in viewer.layers:
        layer.visible = layer.name in names
        if layer.name in names and hasattr(layer, "reset_contrast_limits"):
            layer.reset_contrast_limits()
    if "tubes fibres" in names:
        viewer.layers["tubes fibres"].edge_color = "yellow"
        viewer.dims.set_point(0, 22 * options["scale"][0])  # a plane of the grid
    if volume:
        viewer.dims.ndisplay = 3
        viewer.camera.angles = (0, 30, 60)
    folder = os.environ.get("VELMORA_SCREENSHOTS") or str(tmp_path)
    path = os.path.join(folder, f"napari-{shot}.png")
    picture = viewer.screenshot(path, canvas_only=False, flash=False)
    assert picture.ndim == 3 and picture.shape[0] > 200


@pytest.mark.parametrize("shape", ["ball", "box"])
def test_a_radius_too_large_to_hold_is_refused_from_the_job(
    viewer, open_widget, qtbot, shown, shape
):
    widget = open_widget(viewer, "Local statistics")
    widget.image.value = viewer.add_image(np.ones((6, 7, 8), np.float32), name="ones")
    widget.shape.value = shape
    widget.radius.value = widget.radius.max  # the spin box's own maximum
    assert run(qtbot, widget).outcome == "refused"
    assert f"local statistics: a {shape} of radius 1e+06" in shown[-1], shown[-1]
    assert "too many to hold" in shown[-1] and "ones variance" not in viewer.layers
    assert "ones average" not in viewer.layers


@pytest.fixture
def synchronous_dask():
    """Dask reading each chunk on the thread that asks for it, so that the
    thread shows."""
    import dask

    with dask.config.set(scheduler="synchronous"):
        yield


@pytest.mark.parametrize("kind", ["single level", "pyramid"])
def test_a_preview_reads_a_lazy_layer_off_the_viewers_thread(
    viewer, open_widget, qtbot, synchronous_dask, kind
):
    import dask.array as da

    v = tubes((160, 24, 20), seed=5)
    read = []  # the threads that read a chunk while Run's click was handled

    def chunk(block):
        if clicking.is_set():
            read.append(threading.get_ident())
        return block

    clicking = threading.Event()
    lazy = da.from_array(v, chunks=(8, 8, 10)).map_blocks(chunk, dtype=v.dtype)
    if kind == "pyramid":
        data, multiscale, expected = [v, lazy[::2, ::2, ::2]], True, v[::2, ::2, ::2]
    else:
        data, multiscale = lazy, False
        step = -(-160 // PREVIEW_EDGE)  # 2
        expected = v[::step, ::step, ::step]
    layer = viewer.add_image(data, name="big", scale=SCALE, multiscale=multiscale)
    widget = open_widget(viewer, "Vesselness")
    widget.image.value, widget.scales.value, widget.preview.value = layer, "1", True
    clicking.set()
    job = widget.run()
    clicking.clear()
    qtbot.waitUntil(lambda: not job.running, timeout=20000)
    assert job.outcome == "done"
    assert threading.get_ident() not in read
    out = viewer.layers["big vesselness (preview)"]
    sizes = tuple(s * v.shape[0] / expected.shape[0] for s in SCALE)
    assert same(out.data, velmora_ndimage.vesselness(expected, 1, spacing=sizes))


def test_the_layer_choices_follow_the_layer_list(viewer, open_widget):
    widget = open_widget(viewer, "Local statistics")
    v = np.ones((6, 7, 8), np.float32)
    image = viewer.add_image(v, name="image")
    labels = viewer.add_labels(v.astype(np.uint8), name="labels")
    viewer.add_points(name="points")
    assert widget.image.choices == (image,)
    assert widget.mask.choices == (None, image, labels)  # an image or labels layer, or none
    widget.mask.value = labels
    del viewer.layers["image"]
    assert widget.image.choices == () and widget.mask.choices == (None, labels)
    assert widget.mask.value is labels
