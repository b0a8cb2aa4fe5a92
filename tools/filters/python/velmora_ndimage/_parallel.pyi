"""Threaded kernels behind velmora_ndimage (private: use velmora_ndimage)."""

from typing import List, Sequence

import numpy as np
import numpy.typing as npt

def moving_filter(moment: str, volume: npt.NDArray[np.float32], element: npt.NDArray[np.float32],
                  output: npt.NDArray[np.float32], border: str, cval: float, threads: int,
                  isa: str = ..., origin: Sequence[int] = ...) -> None: ...
def symmetric_eigen(inputs: List[npt.NDArray[np.float32]], values: List[npt.NDArray[np.float32]],
                    vectors: List[npt.NDArray[np.float32]], threads: int) -> None: ...
def isa_runs(isa: str) -> bool: ...
def best_isa() -> str: ...
