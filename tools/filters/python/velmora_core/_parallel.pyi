"""The threaded kernels of velmora_core (private: use velmora_core.kernels)."""

import enum
from typing import List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

class Moment(enum.Enum):
    average = ...
    variance = ...

class Border(enum.Enum):
    keep = ...
    interior = ...
    reflect = ...
    mirror = ...
    nearest = ...
    wrap = ...
    constant = ...

def moving_filter(
    moment: Moment,
    volume: npt.NDArray[np.float32],
    element: npt.NDArray[np.float32],
    output: npt.NDArray[np.float32],
    border: Border,
    cval: float,
    threads: int,
    isa: str = ...,
    origin: Sequence[int] = ...,
    mask: Optional[npt.NDArray[np.bool_]] = ...,
) -> None: ...
def symmetric_eigen(
    inputs: List[npt.NDArray[np.float32]],
    values: List[npt.NDArray[np.float32]],
    vectors: Sequence[Optional[npt.NDArray[np.float32]]],
    threads: int,
    isa: str = ...,
) -> None: ...

_Arrays = Union[npt.NDArray[np.float32], Sequence[npt.NDArray[np.float32]]]
_Weights = Union[npt.NDArray[np.float64], Sequence[npt.NDArray[np.float64]]]

def correlate1d(
    input: _Arrays,
    weights: _Weights,
    axis: int,
    output: _Arrays,
    border: Border,
    cval: float,
    threads: int,
    isa: str = ...,
    first: int = ...,
    factor: Optional[_Arrays] = ...,
) -> None: ...
def pool_threads() -> Tuple[int, int]: ...
def correlate_yx(
    input: _Arrays,
    weights_y: _Weights,
    weights_x: _Weights,
    output: _Arrays,
    border_y: Border,
    border_x: Border,
    cval: float,
    threads: int,
    isa: str = ...,
) -> None: ...
def border_indices(start: int, stop: int, n: int, border: Border) -> npt.NDArray[np.int64]: ...
def isa_runs(isa: str) -> bool: ...
def best_isa() -> str: ...
def request_cancel(thread: int, post: bool = ...) -> None: ...
def clear_cancel(thread: int) -> None: ...

class VesselMethod(enum.Enum):
    frangi = ...
    sato = ...
    meijering = ...
    jerman = ...

class VesselMeasure:
    def __init__(
        self,
        *,
        method: VesselMethod,
        bright: bool,
        alpha: float,
        beta: float,
        gamma: float,
        tau: float,
        top: float,
        norm: float,
    ) -> None: ...
    @property
    def method(self) -> VesselMethod: ...
    @property
    def bright(self) -> bool: ...
    @property
    def alpha(self) -> float: ...
    @property
    def beta(self) -> float: ...
    @property
    def gamma(self) -> float: ...
    @property
    def tau(self) -> float: ...
    @property
    def top(self) -> float: ...
    @property
    def norm(self) -> float: ...

def vessel_keep(
    measure: VesselMeasure,
    s2: float,
    place: int,
    values: List[npt.NDArray[np.float32]],
    vectors: List[npt.NDArray[np.float32]],
    best: npt.NDArray[np.float32],
    index: Optional[npt.NDArray[np.uint8]],
    direction: List[npt.NDArray[np.float32]],
) -> None: ...
def vessel_top(
    method: VesselMethod, bright: bool, s2: float, inputs: List[npt.NDArray[np.float32]]
) -> float: ...
def rank_filter(
    volume: npt.NDArray[np.float32],
    footprint: npt.NDArray[np.bool_],
    anchor: Sequence[int],
    ranks: npt.NDArray[np.int64],
    output: npt.NDArray[np.float32],
    border: Border,
    cval: float,
    threads: int,
    isa: str = ...,
    mask: Optional[npt.NDArray[np.bool_]] = ...,
) -> None: ...
