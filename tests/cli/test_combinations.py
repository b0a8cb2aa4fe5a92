"""velmora-filter's table of operations and options: every option given to
an operation that does not take it is refused, naming it, before any file
is opened; the core's refusals while planning end the run with status 2."""

import re
from importlib import metadata

import numpy as np
import pytest

pytest.importorskip("dask.array")

from velmora_cli.command import main as cli  # noqa: E402
from velmora_cli.command import table  # noqa: E402

# A value each option takes, and what each operation needs besides.
GIVEN = {
    "--element": ["box:3"],
    "--sigma": ["1"],
    "--truncate": ["3"],
    "--vectors": [],
    "--rho": ["1"],
    "--sigmas": ["1"],
    "--method": ["sato"],
    "--dark": [],
    "--scale": [],
    "--direction": [],
    "--spacing": ["1,1,1"],
    "--mask": ["mask.npy"],
    "--nan": ["omit"],
    "--percentile": ["30"],
    "--rank": ["2"],
    "--order": ["1"],
}
NEEDS = {
    "average": ["--element", "box:3"],
    "variance": ["--element", "box:3"],
    "hessian-eigen": ["--sigma", "1"],
    "structure-tensor": ["--sigma", "1", "--rho", "1"],
    "vesselness": ["--sigmas", "1"],
    "median": ["--element", "box:3"],
    "percentile": ["--element", "box:3", "--percentile", "30"],
    "rank": ["--element", "box:3", "--rank", "2"],
    "minimum": ["--element", "box:3"],
    "maximum": ["--element", "box:3"],
    "gaussian": ["--sigma", "1"],
    "gradient-magnitude": ["--sigma", "1"],
    "laplace": ["--sigma", "1"],
}
NOT_TAKEN = [
    (operation, option.flag)
    for operation in table.NAMES
    for option in table.OPTIONS
    if operation not in option.takes
]


def test_the_table_names_a_value_for_every_option_some_operation_refuses():
    assert {flag for _, flag in NOT_TAKEN} <= set(GIVEN)


@pytest.mark.parametrize("operation, flag", NOT_TAKEN, ids=[f"{o}{f}" for o, f in NOT_TAKEN])
def test_an_option_not_for_the_operation_is_refused_before_reading(
    tmp_path, monkeypatch, capsys, operation, flag
):
    monkeypatch.chdir(tmp_path)
    status = cli.main([operation, "missing.npy", "out.zarr", *NEEDS[operation], flag, *GIVEN[flag]])
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1
    assert err.startswith(f"velmora-filter: error: {flag} ") and operation in err
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("error", [ValueError, TypeError, MemoryError])
def test_a_refusal_of_the_core_while_planning_is_status_2(tmp_path, monkeypatch, capsys, error):
    import velmora_dask

    def refusing(*args, **kwargs):
        raise error("average(): element\n too large for this machine")

    monkeypatch.setattr(velmora_dask, "average", refusing)
    np.save(tmp_path / "in.npy", np.zeros((4, 5, 6), np.float32))
    status = cli.main(
        ["average", str(tmp_path / "in.npy"), str(tmp_path / "out.zarr"), "--element", "box:3"]
    )
    assert status == 2
    assert capsys.readouterr().err == (
        "velmora-filter: error: average(): element too large for this machine\n"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


def test_help_names_every_operation_and_each_operation_lists_its_own_options(capsys):
    assert cli.main(["--help"]) == 0
    text = capsys.readouterr().out
    description = " ".join(text.split("\n\n")[1].split())
    assert all(name in description for name in table.NAMES), description
    assert "4GiB" in " ".join(text.split())
    for operation in table.NAMES:
        assert cli.main([operation, "--help"]) == 0
        listed = set(re.findall(r"^  (--[a-z-]+)", capsys.readouterr().out, re.M))
        taken = {o.flag for o in table.OPTIONS if operation in o.takes}
        assert listed == taken | {"--version"}, operation


def test_version_is_the_installed_one(capsys):
    assert cli.main(["--version"]) == 0
    assert capsys.readouterr().out == f"velmora-filter {metadata.version('velmora')}\n"
