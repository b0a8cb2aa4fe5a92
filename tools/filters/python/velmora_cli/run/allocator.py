"""The process's allocator: few malloc arenas for a run's many threads."""

# glibc's M_ARENA_MAX: how many malloc arenas the threads share.
_M_ARENA_MAX = -8


def few_malloc_arenas() -> None:
    """Two malloc arenas for the whole process (glibc only; elsewhere
    nothing). By default glibc gives threads up to eight arenas per core,
    and each keeps the buffers its threads freed: the writers' and readers'
    threads and the compute workers together held about 0.9 GiB more than
    the run's arrays in a 2 GiB out-of-core vesselness run (3.05 against
    2.10 GiB at its peak). Called before the run starts its threads."""
    import ctypes
    import platform

    if platform.libc_ver()[0] != "glibc":
        return
    try:
        ctypes.CDLL(None).mallopt(_M_ARENA_MAX, 2)
    except (OSError, AttributeError):
        pass
