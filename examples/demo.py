"""velmora_ndimage on a real 3-D volume: local mean, local variance, and
vesselness across scales with its scale map, saved as one PNG figure.

The volume is the MNI ICBM152 2009a T1 brain template (1 mm voxels) that the
nilearn package ships inside its wheel, read with nibabel: nothing is
downloaded. Without nilearn or nibabel (or with --synthetic) the demo builds a
synthetic volume of tubes and blobs instead.

Steps, each on every core:
  1. `average` and `variance` under `ball(3)`: the local mean and the local
     (population) variance of every voxel, the volume extended past its faces
     by reflection.
  2. `vesselness`: Frangi's measure across scales given in millimetres, with
     the voxel size (`spacing`) read from the NIfTI header, on dark
     structures for the brain (the cerebrospinal fluid in the sulci and
     ventricles), bright tubes for the synthetic volume; all scales fused
     slab by slab, and the winning scale per voxel.
  3. Synthetic tubes of known widths: the width recovered from the scale
     map, printed against the true one.

Run:  python -m pip install ".[examples]" && python examples/demo.py
      python examples/demo.py --output figure.png --synthetic
"""

import argparse
import contextlib
import time
from importlib import metadata
from pathlib import Path

import matplotlib
import numpy as np
from scipy import ndimage as ndi

import velmora_ndimage as vn

matplotlib.use("Agg")  # files only, no window
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import BoundaryNorm, Normalize, PowerNorm  # noqa: E402

TEMPLATE = "mni_icbm152_t1_tal_nlin_sym_09a_converted.nii.gz"
BALL_RADIUS = 3
# The scales of the vesselness, in the units of the voxel size (mm for the
# brain), a factor sqrt(2) apart.
SIGMAS = [1.0, 1.41, 2.0, 2.83, 4.0]


@contextlib.contextmanager
def step(what):
    """Prints what runs and, when it ends, how long it took."""
    print(f"{what} ...", flush=True)
    start = time.perf_counter()
    yield
    print(f"  done in {time.perf_counter() - start:.2f} s", flush=True)


def load_brain():
    """(volume, spacing): the T1 template as a float32 (z, y, x) volume
    scaled to [0, 1], cropped to the brain, with z from the top of the head
    down and y from front to back, and its voxel size (z, y, x) in mm from
    the header; None when nilearn or nibabel is not installed."""
    try:
        import nibabel

        # The file's place in the installed package, without importing
        # nilearn itself (which takes a while and is not needed here).
        path = Path(
            metadata.distribution("nilearn").locate_file(f"nilearn/datasets/data/{TEMPLATE}")
        )
    except (ImportError, metadata.PackageNotFoundError):
        return None
    if not path.exists():
        return None
    image = nibabel.as_closest_canonical(nibabel.load(path))  # axes R, A, S
    data = np.asarray(image.dataobj, dtype=np.float32)
    # The header's zooms are along the file's axes (R, A, S); the volume is
    # (S, A, R), so its voxel size is the zooms reversed.
    spacing = tuple(float(s) for s in image.header.get_zooms()[:3][::-1])
    print(
        f"read {path.name} from the installed nilearn package: "
        f"{'x'.join(map(str, data.shape))} voxels, spacing (z, y, x) {spacing} mm"
    )
    volume = np.transpose(data, (2, 1, 0))[::-1, ::-1, :] / data.max()
    # Crop to the brain plus a margin, so that no time goes into empty space.
    box = ndi.find_objects((volume > 0).astype(np.uint8))[0]
    box = tuple(slice(max(s.start - 8, 0), s.stop + 8) for s in box)
    return np.ascontiguousarray(volume[box]), spacing


def synthetic_volume(shape=(96, 128, 128), seed=0):
    """Bright tubes (straight ones and a ring, radius 1.5 to 3 voxels) and blobs on
    a dim background with noise."""
    rng = np.random.default_rng(seed)
    z, y, x = np.ogrid[: shape[0], : shape[1], : shape[2]]
    centre = np.array(shape, np.float32) / 2
    volume = np.full(shape, 0.1, np.float32)

    def tube(distance2, radius, brightness):
        np.maximum(volume, brightness * np.exp(-0.5 * (distance2 / radius**2) ** 2), out=volume)

    for _ in range(6):
        p = centre + rng.uniform(-0.3, 0.3, 3) * shape
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        along = d[0] * (z - p[0]) + d[1] * (y - p[1]) + d[2] * (x - p[2])
        tube(
            (z - p[0]) ** 2 + (y - p[1]) ** 2 + (x - p[2]) ** 2 - along**2,
            rng.uniform(1.5, 3),
            rng.uniform(0.6, 1.0),
        )
    ring = (np.sqrt((y - centre[1]) ** 2 + (x - centre[2]) ** 2) - 40) ** 2 + (z - centre[0]) ** 2
    tube(ring, 2.5, 0.9)
    for _ in range(8):
        c = centre + rng.uniform(-0.4, 0.4, 3) * shape
        r2 = (z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2
        np.maximum(volume, 0.8 * np.exp(-r2 / (2 * rng.uniform(4, 7) ** 2)), out=volume)
    volume += rng.normal(0, 0.03, shape).astype(np.float32)
    return volume


def recovered_widths(widths=(1.0, 1.5, 2.0, 3.0, 4.0), edge=48):
    """Gaussian tubes exp(-r^2 / 2 w^2) of known widths w, each alone in a
    volume, along an oblique axis: the scale that wins at the centre
    (the scale-normalised response peaks at sigma = w) against w."""
    sigmas = [2 ** (k / 4) for k in range(-2, 11)]  # 0.71 to 5.66, a factor 2^(1/4) apart
    grid = np.indices((edge,) * 3, dtype=np.float32) - (edge - 1) / 2
    axis = np.array([0.3, 0.5, 0.81], np.float32) / np.linalg.norm([0.3, 0.5, 0.81])
    along = np.tensordot(axis, grid, 1)
    r2 = (grid * grid).sum(0) - along * along
    rows = []
    for w in widths:
        tube = np.exp(-r2 / np.float32(2 * w * w))
        _, scale, direction = vn.vesselness(tube, sigmas, scale=True, direction=True)
        c = (edge // 2,) * 3
        angle = np.degrees(np.arccos(min(1.0, abs(float(direction[(slice(None),) + c] @ axis)))))
        rows.append((w, sigmas[scale[c]], angle))
    return rows


def scale_panel(scale, shown, sigmas):
    """The panel of the winning scale: `scale` (indices into `sigmas`)
    where `shown`, else NaN (blank), one colour per sigma, and its colour
    bar's labels, the sigmas at the middle of their colours."""
    count = len(sigmas)
    image = np.where(shown, scale, np.nan)
    cmap = matplotlib.colormaps["viridis"].resampled(count)
    norm = BoundaryNorm(np.arange(count + 1) - 0.5, count)
    return image, cmap, norm, [f"{s:g}" for s in sigmas]


def save_figure(path, title, rows, titles):
    """One row of panels per slice, rows given as (name, panels); each panel
    (image, colour map, norm, and for a discrete one the labels of its
    colours) has its own colour bar."""
    heights = [panels[0][0].shape[0] / panels[0][0].shape[1] for _, panels in rows]
    fig, axes = plt.subplots(
        len(rows),
        len(titles),
        squeeze=False,
        layout="constrained",
        figsize=(4.6 * len(titles), 4.2 * sum(heights) + 0.6),
        gridspec_kw={"height_ratios": heights},
    )
    for r, (name, panels) in enumerate(rows):
        for ax, label, (image, cmap, norm, *labels) in zip(axes[r], titles, panels):
            shown = ax.imshow(image, cmap=cmap, norm=norm, interpolation="nearest")
            if r == 0:
                ax.set_title(label, fontsize=11)
            ax.set_xticks([])
            ax.set_yticks([])
            for spine in ax.spines.values():
                spine.set_visible(False)
            bar = fig.colorbar(shown, ax=ax, shrink=0.85)
            if labels:
                bar.set_ticks(range(len(labels[0])), labels=labels[0])
        axes[r][0].set_ylabel(name, fontsize=11)
    fig.suptitle(title, fontsize=13)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--output",
        type=Path,
        default=Path("velmora-demo.png"),
        help="PNG file to write (default: %(default)s)",
    )
    parser.add_argument(
        "--synthetic",
        action="store_true",
        help="use the synthetic volume even when the brain template is there",
    )
    args = parser.parse_args()

    loaded = None if args.synthetic else load_brain()
    kind = "brain" if loaded is not None else "synthetic"
    if loaded is None:
        if not args.synthetic:
            print("no brain template (nilearn and nibabel are not both installed)")
        with step("building a synthetic volume of tubes and blobs"):
            volume, spacing = synthetic_volume(), (1.0, 1.0, 1.0)
    else:
        volume, spacing = loaded
    shape = "x".join(map(str, volume.shape))
    print(f"volume: {shape} float32 voxels (z, y, x), {volume.nbytes / 2**20:.0f} MiB")

    element = vn.ball(BALL_RADIUS)
    n = element.shape[0]
    cells = f"{n}x{n}x{n} ball of {int(element.sum())} ones"
    with step(f"average under a {cells}"):
        mean = vn.average(volume, element)
    with step("variance under the same ball"):
        var = vn.variance(volume, element)

    label = {"brain": "dark structures", "synthetic": "bright tubes"}[kind]
    with step(
        f"vesselness (frangi) of {label} at sigmas {SIGMAS} with spacing {spacing}: "
        f"{len(SIGMAS)} x {volume.size:,} eigen-decompositions"
    ):
        structure, scale, _ = vn.vesselness(
            volume, SIGMAS, bright=kind != "brain", spacing=spacing, scale=True
        )
    structure /= max(float(structure.max()), 1e-30)
    # The scale map where the response counts (elsewhere it says nothing).
    strong = structure > 0.05
    if kind == "brain":
        # An axial slice through the ventricles and a sagittal one beside
        # the midline.
        z, x = int(0.47 * volume.shape[0]), int(0.42 * volume.shape[2])
        cuts = [(np.s_[z], f"axial, z = {z}"), (np.s_[:, :, x], f"sagittal, x = {x}")]
        title = f"velmora_ndimage on the MNI152 T1 brain template ({shape} voxels of 1 mm)"
    else:
        z = volume.shape[0] // 2
        cuts = [(np.s_[z], f"z = {z}")]
        title = f"velmora_ndimage on a synthetic volume of tubes and blobs ({shape} voxels)"
    # The variance spans orders of magnitude: a square-root colour scale
    # (the tiny negative values that cancellation can leave show as 0).
    var_top = float(f"{np.percentile(var, 99.9):.1g}")  # one significant digit
    var_norm = PowerNorm(0.5, 0, var_top, clip=True)
    rows = [
        (
            name,
            [
                (volume[cut], "gray", Normalize(0, 1)),
                (mean[cut], "gray", Normalize(0, 1)),
                (var[cut], "magma", var_norm),
                (structure[cut], "inferno", PowerNorm(0.5, 0, 1)),
                scale_panel(scale[cut], strong[cut], SIGMAS),
            ],
        )
        for cut, name in cuts
    ]
    save_figure(
        args.output,
        title,
        rows,
        [
            "input",
            f"average: local mean\n{cells}",
            "variance: local variance\nsame ball (square-root scale)",
            f"vesselness: {label}, frangi\n"
            f"sigmas {SIGMAS[0]:g} to {SIGMAS[-1]:g} (square-root scale)",
            "vesselness: the winning sigma\nwhere the response > 0.05",
        ],
    )
    print(f"wrote {args.output}")

    with step("synthetic tubes of known width: the width from the scale map"):
        rows = recovered_widths()
    for width, found, angle in rows:
        print(
            f"  tube of width {width:g} voxels: winning sigma {found:.2f}, "
            f"axis found within {angle:.1f} degrees"
        )


if __name__ == "__main__":
    main()
