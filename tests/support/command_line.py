"""The installed velmora-filter run as a user runs it, in a process of its
own, and what a folder holds, compared before and after a run."""

import os
import stat
import subprocess
import sys


def velmora_filter(argv, cwd, timeout=300):
    """Runs the console script beside this interpreter (python -m velmora_cli
    where it is missing) with `argv` in `cwd`; the finished process, its
    output as text. `timeout` only ends a run that would hang the suite."""
    script = os.path.join(os.path.dirname(sys.executable), "velmora-filter")
    command = [script] if os.path.exists(script) else [sys.executable, "-m", "velmora_cli"]
    return subprocess.run(
        command + [str(a) for a in argv],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def entries(root):
    """Every name under `root` by its path: a regular file's bytes, a link's
    target, "folder" or the type of anything else (a FIFO is never opened)."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                found[path] = "-> " + os.readlink(path)
            elif stat.S_ISREG(mode):
                with open(path, "rb") as f:
                    found[path] = f.read()
            else:
                found[path] = "folder" if stat.S_ISDIR(mode) else stat.S_IFMT(mode)
    return found
