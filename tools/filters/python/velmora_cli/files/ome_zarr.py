"""OME-Zarr (OME-NGFF 0.4 on Zarr v2, 0.5 on Zarr v3) images: their
metadata read strictly (an image's levels, its axes' common unit, each
level's scale and translation), the array of the level a run reads, and the
metadata of the images a run writes."""

import json
import math
import os
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from ..messages import Refusal

# The NGFF versions this program reads and writes, and the Zarr format of each.
VERSIONS = {"0.4": 2, "0.5": 3}
# An OUTPUT with this suffix is an OME-Zarr image.
SUFFIX = ".ome.zarr"
# The lengths NGFF names (UDUNITS-2), in metres.
LENGTHS = {
    "yoctometer": 1e-24,
    "zeptometer": 1e-21,
    "attometer": 1e-18,
    "femtometer": 1e-15,
    "picometer": 1e-12,
    "angstrom": 1e-10,
    "nanometer": 1e-9,
    "micrometer": 1e-6,
    "millimeter": 1e-3,
    "centimeter": 1e-2,
    "decimeter": 1e-1,
    "meter": 1.0,
    "hectometer": 1e2,
    "kilometer": 1e3,
    "megameter": 1e6,
    "gigameter": 1e9,
    "terameter": 1e12,
    "petameter": 1e15,
    "exameter": 1e18,
    "zettameter": 1e21,
    "yottameter": 1e24,
    "inch": 0.0254,
    "foot": 0.3048,
    "yard": 0.9144,
    "mile": 1609.344,
    "parsec": 3.0856775814913673e16,
}
# The NGFF layouts that are not one image, by the attribute that marks them.
OTHER_LAYOUTS = {
    "plate": "a plate",
    "well": "a well",
    "labels": "a labels group",
    "image-label": "a label image",
    "bioformats2raw.layout": "a collection of images",
}

Triple = Tuple[float, float, float]


class Level(NamedTuple):
    """One level of an image: its array's path in the group, and the scale
    and translation of its voxels (z, y, x), in the image's unit."""

    path: str
    scale: Triple
    translation: Triple


class Image(NamedTuple):
    """An OME-Zarr image group: its NGFF version, the unit of its axes
    (None when they name none) and its levels, finest first."""

    group: str
    version: str
    unit: Optional[str]
    levels: Tuple[Level, ...]


class Found(NamedTuple):
    """The level of an image a run reads, and the path of its array."""

    image: Image
    level: int
    array: str


def read_metadata(folder: str) -> Optional[Dict[str, Any]]:
    """The attributes of the Zarr node `folder` (v2: .zattrs; v3: zarr.json's
    "attributes"), {} for a node without them, None for a folder that is
    no node."""
    v3 = os.path.join(folder, "zarr.json")
    if os.path.isfile(v3):
        with open(v3, encoding="utf-8") as f:
            meta = json.load(f)
        found = meta.get("attributes", {}) if isinstance(meta, dict) else None
        return found if isinstance(found, dict) else {}
    if not any(os.path.isfile(os.path.join(folder, m)) for m in (".zgroup", ".zarray")):
        return None
    try:
        with open(os.path.join(folder, ".zattrs"), encoding="utf-8") as f:
            attrs = json.load(f)
    except FileNotFoundError:
        return {}
    return attrs if isinstance(attrs, dict) else {}


def _ngff(attrs: Dict[str, Any], where: str) -> Tuple[Dict[str, Any], Optional[str]]:
    """The NGFF attributes of a node (0.5 keeps them under "ome") and the
    version "ome" gives, refusing an "ome" that is not an object."""
    if "ome" not in attrs:
        return attrs, None
    ome = attrs["ome"]
    if not isinstance(ome, dict):
        raise Refusal(f'{where}: its "ome" metadata is {_kind(ome)}, not an object')
    version = ome.get("version")
    return ome, None if version is None else str(version)


def _kind(value: Any) -> str:
    """How a message names what a JSON value is."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return f"the boolean {json.dumps(value)}"
    if isinstance(value, str):
        return f"the string {json.dumps(value)}"
    if isinstance(value, (int, float)):
        return f"the number {value!r}"
    if isinstance(value, list):
        return "a list" if value else "an empty list"
    return "an object"


def _numbers(value: Any, count: int, what: str, where: str) -> List[float]:
    """`value` as `count` finite numbers (JSON numbers, not booleans or
    strings)."""
    if not isinstance(value, list) or len(value) != count:
        raise Refusal(f"{where}: its {what} is {_shown(value)}, not a list of {count} numbers")
    for v in value:
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
            raise Refusal(f"{where}: its {what} holds {_kind(v)}, not a finite number")
    return [float(v) for v in value]


def _shown(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 60 else _kind(value)


def _transforms(value: Any, count: int, what: str, where: str) -> Tuple[List[float], List[float]]:
    """The scale and translation of NGFF coordinateTransformations: one
    scale, then at most one translation."""
    if not isinstance(value, list) or not all(isinstance(t, dict) for t in value):
        raise Refusal(f"{where}: {what}'s coordinateTransformations are not a list of objects")
    types = [t.get("type") for t in value]
    if types not in (["scale"], ["scale", "translation"]):
        raise Refusal(
            f"{where}: {what}'s coordinateTransformations are {types}; NGFF allows one scale, "
            f"then at most one translation"
        )
    scale = _numbers(value[0].get("scale"), count, f"{what}'s scale", where)
    if not all(s > 0 for s in scale):
        raise Refusal(f"{where}: {what}'s scale {scale} holds a value that is not > 0")
    shift = [0.0] * count
    if len(value) == 2:
        shift = _numbers(value[1].get("translation"), count, f"{what}'s translation", where)
    return scale, shift


def _axes(value: Any, where: str) -> Tuple[int, Optional[str], List[float]]:
    """The axes' count, their common unit and each axis' factor to it;
    only the three space axes z, y, x of one image are taken."""
    if not isinstance(value, list) or not all(isinstance(a, dict) for a in value):
        raise Refusal(f"{where}: its multiscales' axes are not a list of objects")
    kinds = [a.get("type") for a in value]
    others = [f"{a.get('name')} ({t})" for a, t in zip(value, kinds) if t != "space"]
    if others:
        raise Refusal(
            f"{where}: has the axes {', '.join(others)} beside its space axes; only a 3-D image "
            f"of axes z, y, x is read"
        )
    if len(value) != 3:
        raise Refusal(f"{where}: has {len(value)} space axes; only a 3-D image is read")
    units = [a.get("unit") for a in value]
    if all(u is None for u in units):
        return 3, None, [1.0, 1.0, 1.0]
    for u in units:
        if u not in LENGTHS:
            named = "none" if u is None else json.dumps(u)
            raise Refusal(
                f"{where}: its axes' units {units} mix lengths with {named}, which is no "
                f"length NGFF names; they cannot be brought to one unit"
            )
    # The finest unit, so that the sizes in it are >= 1 of it.
    common = min(units, key=lambda u: LENGTHS[u])
    return 3, common, [factor(u, common) for u in units]


def factor(unit: str, to: str) -> float:
    """How many of the length `to` make one `unit`: a power of ten exactly
    between metric units."""
    ratio = LENGTHS[unit] / LENGTHS[to]
    power = round(math.log10(ratio))
    return float(10**power) if math.isclose(ratio, 10.0**power, rel_tol=1e-9) else ratio


def read_image(group: str) -> Optional[Image]:
    """The OME-Zarr image of the Zarr group `group`, None when it has no
    "multiscales"; a layout other than one image, or malformed metadata,
    is refused in one line naming the group and what is wrong."""
    where = f"INPUT {group}"
    try:
        attrs = read_metadata(group)
    except (OSError, ValueError) as exc:
        raise Refusal(f"{where}: cannot read its metadata: {exc}") from None
    if attrs is None:
        return None
    ngff, version = _ngff(attrs, where)
    for key, layout in OTHER_LAYOUTS.items():
        if key in ngff:
            raise Refusal(f"{where}: is {layout} of OME-Zarr, not one image; give an image's group")
    if "multiscales" not in ngff:
        return None
    multiscales = ngff["multiscales"]
    if not isinstance(multiscales, list) or not multiscales:
        raise Refusal(f"{where}: its multiscales is {_kind(multiscales)}, not a list of images")
    if not isinstance(multiscales[0], dict):
        raise Refusal(f"{where}: its multiscales holds {_kind(multiscales[0])}, not an image")
    image = multiscales[0]
    if version is None:
        version = str(image.get("version", "0.4"))
    if version not in VERSIONS:
        raise Refusal(f"{where}: is OME-Zarr {version}; read are {', '.join(VERSIONS)}")
    count, unit, factors = _axes(image.get("axes"), where)
    outer = ([1.0] * count, [0.0] * count)
    if "coordinateTransformations" in image:
        outer = _transforms(image["coordinateTransformations"], count, "the image", where)
    datasets = image.get("datasets")
    if not isinstance(datasets, list) or not datasets:
        raise Refusal(
            f"{where}: its multiscales' datasets are {_kind(datasets)}, not a list of levels"
        )
    levels = []
    for k, dataset in enumerate(datasets):
        what = f"level {k}"
        if not isinstance(dataset, dict) or not isinstance(dataset.get("path"), str):
            raise Refusal(f"{where}: {what} is not an object with a path")
        if not _inside_image(dataset["path"]):
            raise Refusal(
                f"{where}: {what}'s path {json.dumps(dataset['path'])} is not a relative path "
                f"to an array inside the image"
            )
        scale, shift = _transforms(dataset.get("coordinateTransformations"), count, what, where)
        # The dataset's transformations first, then the image's.
        full = [s * o * f for s, o, f in zip(scale, outer[0], factors)]
        moved = [(t * o + u) * f for t, o, u, f in zip(shift, outer[0], outer[1], factors)]
        levels.append(Level(dataset["path"], _triple(full), _triple(moved)))
    return Image(group, version, unit, tuple(levels))


def _inside_image(path: str) -> bool:
    """Whether a dataset's path names a node below its image group: relative,
    with no ".." (nor "" and "." alone, the group itself)."""
    parts = _relative(path).split("/")
    return bool(parts[0]) and not path.startswith("/") and ".." not in parts


def _relative(path: str) -> str:
    """A dataset's path without its empty and "." parts, as a run compares it."""
    return "/".join(p for p in path.split("/") if p not in ("", "."))


def _triple(values: Sequence[float]) -> Triple:
    return float(values[0]), float(values[1]), float(values[2])


def find(path: str, level: Optional[int]) -> Optional[Found]:
    """The level an INPUT names: an image group's level `level` (default
    0), or an array of an image's levels; None for other Zarr stores. A
    `level` out of range, or given for an array or another store, is
    refused."""
    path = os.path.realpath(path)
    image = read_image(path)
    if image is not None:
        k = 0 if level is None else level
        if not 0 <= k < len(image.levels):
            listed = ", ".join(f"{n} ({lv.path})" for n, lv in enumerate(image.levels))
            raise Refusal(f"--level {k}: INPUT {path} has the levels {listed}")
        return Found(image, k, os.path.join(path, image.levels[k].path))
    found = None
    group = os.path.dirname(path)
    while group != os.path.dirname(group):
        parent = read_image(group)
        if parent is not None:
            rel = os.path.relpath(path, group).replace(os.sep, "/")
            paths = [_relative(lv.path) for lv in parent.levels]
            if rel in paths:
                found = Found(parent, paths.index(rel), path)
            break
        if read_metadata(group) is None:
            break
        group = os.path.dirname(group)
    if level is not None:
        raise Refusal(
            f"--level {level} is for an OME-Zarr image's group; INPUT {path} is "
            + ("one of its levels" if found else "none")
        )
    return found


def is_output(path: str) -> bool:
    """Whether OUTPUT names an OME-Zarr image (its suffix)."""
    return path.rstrip("/").lower().endswith(SUFFIX)


def axes(unit: Optional[str], channels: bool) -> List[Dict[str, str]]:
    """The axes of a written image: z, y, x (in `unit`), a channel axis first
    with `channels`."""
    space = [{"name": n, "type": "space"} for n in "zyx"]
    if unit is not None:
        for a in space:
            a["unit"] = unit
    return ([{"name": "c", "type": "channel"}] if channels else []) + space


def multiscales(
    name: str,
    unit: Optional[str],
    channels: bool,
    scales: Sequence[Sequence[float]],
    translation: Sequence[float],
    method: str,
) -> Dict[str, Any]:
    """The "multiscales" entry of a written image `name`: its levels "0",
    "1", ... of `scales` (z, y, x each), all moved by `translation`, made by
    `method` (the name of the downsampling)."""
    lead = [1.0] if channels else []
    datasets = []
    for k, scale in enumerate(scales):
        # A level's voxel k is centred where the finest level's voxels it
        # covers are.
        shift = [t + (s - s0) / 2 for t, s, s0 in zip(translation, scale, scales[0])]
        transforms: List[Dict[str, Any]] = [{"type": "scale", "scale": lead + list(scale)}]
        if any(shift):
            transforms.append({"type": "translation", "translation": [0.0] * len(lead) + shift})
        datasets.append({"path": str(k), "coordinateTransformations": transforms})
    entry: Dict[str, Any] = {
        "name": name,
        "axes": axes(unit, channels),
        "datasets": datasets,
        "type": method,
    }
    return entry


def image_attributes(version: str, entry: Dict[str, Any], label: bool) -> Dict[str, Any]:
    """The attributes of a written image group: NGFF 0.4's at the top with
    a version in the entry, 0.5's under "ome"; a label image also marked
    "image-label"."""
    ngff: Dict[str, Any] = {"multiscales": [entry]}
    if label:
        # The image it labels is two groups up (image/labels/name).
        ngff["image-label"] = {"version": version, "source": {"image": "../../"}}
    if version == "0.4":
        entry["version"] = version
        return ngff
    return {"ome": {"version": version, **ngff}}


def level_input(path: str, level: Optional[int]) -> str:
    """The array a run reads for INPUT `path`: the level `level` (default 0)
    of an OME-Zarr image group, else `path` itself (--level refused for
    an input that is no image group)."""
    if not os.path.isdir(path):
        if level is not None:
            raise Refusal(f"--level {level} is for an OME-Zarr image's group; INPUT {path} is none")
        return path
    found = find(path, level)
    return path if found is None else found.array


def labels_attributes(version: str, names: List[str]) -> Dict[str, Any]:
    """The attributes of an image's labels group listing its label images."""
    if version == "0.4":
        return {"labels": names}
    return {"ome": {"version": version, "labels": names}}


def level_of(path: str) -> Optional[Found]:
    """The image and level the input `path` is, None for an input that is
    no level of an OME-Zarr image."""
    return find(path, None) if os.path.isdir(path) else None


def image_group(path: str) -> str:
    """The OME-Zarr image group of which `path` is a level (the whole image,
    which a run writes nothing in), else `path` itself."""
    found = level_of(path)
    return path if found is None else found.image.group


def version_of(found: Optional[Found]) -> str:
    """The NGFF version of an output from the input `found`: the input
    image's, 0.4 for an input that is no level of an OME-Zarr image."""
    return "0.4" if found is None else found.image.version
