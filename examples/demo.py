"""velmora_ndimage on a real 3-D volume: local mean, local variance and a
Hessian eigenvalue map, saved as one PNG figure.

The volume is the MNI ICBM152 2009a T1 brain template (1 mm voxels) that the
nilearn package ships inside its wheel, read with nibabel: nothing is
downloaded. Without nilearn or nibabel (or with --synthetic) the demo builds a
synthetic volume of tubes and blobs instead.

Steps, each on every core:
  1. `average` and `variance` under `ball(3)`: the local mean and the local
     (population) variance of every voxel, the volume extended past its faces
     by reflection.
  2. `hessian_eigen`: the eigenvalues of the Hessian of Gaussian derivatives
     at every voxel, largest first, computed slab by slab (the six derivative
     volumes are never held whole), scaled by sigma^2.
  3. A Frangi-style structure map from those eigenvalues: sheetness of dark
     sheets for the brain (the cerebrospinal fluid in the sulci and
     ventricles), tubularity of bright tubes for the synthetic volume.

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
from matplotlib.colors import Normalize, PowerNorm  # noqa: E402

TEMPLATE = "mni_icbm152_t1_tal_nlin_sym_09a_converted.nii.gz"
BALL_RADIUS = 3
SIGMA = {"brain": 1.5, "synthetic": 2.0}  # Gaussian scale of the Hessian, in voxels


@contextlib.contextmanager
def step(what):
    """Prints what runs and, when it ends, how long it took."""
    print(f"{what} ...", flush=True)
    start = time.perf_counter()
    yield
    print(f"  done in {time.perf_counter() - start:.2f} s", flush=True)


def load_brain():
    """The T1 template as a float32 (z, y, x) volume scaled to [0, 1], cropped
    to the brain, with z from the top of the head down and y from front to
    back; None when nilearn or nibabel is not installed."""
    try:
        import nibabel

        # The file's place in the installed package, without importing
        # nilearn itself (which takes a while and is not needed here).
        path = Path(metadata.distribution("nilearn").locate_file(
            f"nilearn/datasets/data/{TEMPLATE}"))
    except (ImportError, metadata.PackageNotFoundError):
        return None
    if not path.exists():
        return None
    image = nibabel.as_closest_canonical(nibabel.load(path))  # axes R, A, S
    data = np.asarray(image.dataobj, dtype=np.float32)
    print(f"read {path.name} from the installed nilearn package: "
          f"{'x'.join(map(str, data.shape))} voxels of {image.header.get_zooms()[0]:g} mm")
    volume = np.transpose(data, (2, 1, 0))[::-1, ::-1, :] / data.max()
    # Crop to the brain plus a margin, so that no time goes into empty space.
    box = ndi.find_objects((volume > 0).astype(np.uint8))[0]
    box = tuple(slice(max(s.start - 8, 0), s.stop + 8) for s in box)
    return np.ascontiguousarray(volume[box])


def synthetic_volume(shape=(96, 128, 128), seed=0):
    """Bright tubes (straight ones and a ring, radius 1.5 to 3 voxels) and blobs on
    a dim background with noise."""
    rng = np.random.default_rng(seed)
    z, y, x = np.ogrid[:shape[0], :shape[1], :shape[2]]
    centre = np.array(shape, np.float32) / 2
    volume = np.full(shape, 0.1, np.float32)

    def tube(distance2, radius, brightness):
        np.maximum(volume, brightness * np.exp(-0.5 * (distance2 / radius**2) ** 2), out=volume)

    for _ in range(6):
        p = centre + rng.uniform(-0.3, 0.3, 3) * shape
        d = rng.normal(size=3)
        d /= np.linalg.norm(d)
        along = d[0] * (z - p[0]) + d[1] * (y - p[1]) + d[2] * (x - p[2])
        tube((z - p[0]) ** 2 + (y - p[1]) ** 2 + (x - p[2]) ** 2 - along ** 2,
             rng.uniform(1.5, 3), rng.uniform(0.6, 1.0))
    ring = (np.sqrt((y - centre[1]) ** 2 + (x - centre[2]) ** 2) - 40) ** 2 + (z - centre[0]) ** 2
    tube(ring, 2.5, 0.9)
    for _ in range(8):
        c = centre + rng.uniform(-0.4, 0.4, 3) * shape
        r2 = (z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2
        np.maximum(volume, 0.8 * np.exp(-r2 / (2 * rng.uniform(4, 7) ** 2)), out=volume)
    volume += rng.normal(0, 0.03, shape).astype(np.float32)
    return volume


def structure_map(a, b, c, kind):
    """Frangi's measures from the signed eigenvalues a >= b >= c: with
    |l1| <= |l2| <= |l3|, a tube has l1 ~ 0 and l2 ~ l3 (both negative for a
    bright tube); a sheet has l1 ~ l2 ~ 0 and one large l3 (positive for a
    dark sheet)."""
    signed = np.stack([a, b, c])
    l1, l2, l3 = np.take_along_axis(signed, np.argsort(np.abs(signed), axis=0), axis=0)
    m1, m2, m3 = (np.abs(l) + np.float32(1e-12) for l in (l1, l2, l3))
    strength = np.sqrt(m1 ** 2 + m2 ** 2 + m3 ** 2)
    contrast = 1 - np.exp(-2 * (strength / np.percentile(strength, 99.5)) ** 2)
    if kind == "tube":
        tubeness = 1 - np.exp(-2 * (m2 / m3) ** 2)           # l2 close to l3
        not_blob = np.exp(-2 * (m1 / np.sqrt(m2 * m3)) ** 2)  # l1 much smaller
        return np.where((l2 < 0) & (l3 < 0), tubeness * not_blob * contrast, 0)
    flatness = np.exp(-2 * (m2 / m3) ** 2)                   # l2 much smaller than l3
    return np.where(l3 > 0, flatness * contrast, 0)


def save_figure(path, title, rows, titles):
    """One row of panels per slice, rows given as (name, panels); each panel
    (image, colour map, norm) has its own colour bar."""
    heights = [panels[0][0].shape[0] / panels[0][0].shape[1] for _, panels in rows]
    fig, axes = plt.subplots(len(rows), len(titles), squeeze=False, layout="constrained",
                             figsize=(4.6 * len(titles), 4.2 * sum(heights) + 0.6),
                             gridspec_kw={"height_ratios": heights})
    for r, (name, panels) in enumerate(rows):
        for ax, label, (image, cmap, norm) in zip(axes[r], titles, panels):
            shown = ax.imshow(image, cmap=cmap, norm=norm, interpolation="nearest")
            if r == 0:
                ax.set_title(label, fontsize=11)
            ax.set_xticks([])
            ax.set_yticks([])
            for spine in ax.spines.values():
                spine.set_visible(False)
            fig.colorbar(shown, ax=ax, shrink=0.85)
        axes[r][0].set_ylabel(name, fontsize=11)
    fig.suptitle(title, fontsize=13)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=Path, default=Path("velmora-demo.png"),
                        help="PNG file to write (default: %(default)s)")
    parser.add_argument("--synthetic", action="store_true",
                        help="use the synthetic volume even when the brain template is there")
    args = parser.parse_args()

    volume = None if args.synthetic else load_brain()
    kind = "brain" if volume is not None else "synthetic"
    if volume is None:
        if not args.synthetic:
            print("no brain template (nilearn and nibabel are not both installed)")
        with step("building a synthetic volume of tubes and blobs"):
            volume = synthetic_volume()
    shape = "x".join(map(str, volume.shape))
    print(f"volume: {shape} float32 voxels (z, y, x), {volume.nbytes / 2**20:.0f} MiB")

    element = vn.ball(BALL_RADIUS)
    n = element.shape[0]
    cells = f"{n}x{n}x{n} ball of {int(element.sum())} ones"
    with step(f"average under a {cells}"):
        mean = vn.average(volume, element)
    with step("variance under the same ball"):
        var = vn.variance(volume, element)

    sigma = SIGMA[kind]
    with step(f"hessian_eigen at sigma {sigma:g}: {volume.size:,} symmetric 3x3 "
              "eigen-decompositions"):
        values, _ = vn.hessian_eigen(volume, sigma, eigenvectors=False)
        # Scale-normalised: sigma^2 times the Gaussian second derivatives.
        a, b, c = values * np.float32(sigma * sigma)

    label = {"brain": "sheetness of dark sheets", "synthetic": "tubularity of bright tubes"}[kind]
    with step(f"{label} from the eigenvalues"):
        structure = structure_map(a, b, c, "sheet" if kind == "brain" else "tube")
    if kind == "brain":
        # The edge of the skull-stripped template is a dark sheet too: keep
        # only what lies inside the brain.
        structure *= ndi.binary_erosion(volume > 0.05, iterations=3)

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
    rows = [(name, [(volume[cut], "gray", Normalize(0, 1)),
                    (mean[cut], "gray", Normalize(0, 1)),
                    (var[cut], "magma", var_norm),
                    (structure[cut], "inferno", Normalize(0, 1))]) for cut, name in cuts]
    save_figure(args.output, title, rows, [
        "input",
        f"average: local mean\n{cells}",
        "variance: local variance\nsame ball (square-root scale)",
        f"hessian_eigen: eigenvalues at sigma {sigma:g}\n{label}",
    ])
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
