"""The gate of a partial output: the tasks write through it until it
closes, so that none writes (or creates folders) under the partial name
once that is removed."""

import threading
import uuid
from typing import Any, Dict, Optional, Tuple


class Gate:
    """Lets the tasks' writes into a partial output through until `close`,
    which waits a little for the writes under way."""

    def __init__(self) -> None:
        self._changed = threading.Condition()
        self._open, self._writing = True, 0

    def write(self, target: Any, key: Any, value: Any) -> None:
        with self._changed:
            if not self._open:
                raise RuntimeError("the run was stopped")
            self._writing += 1
        try:
            target[key] = value
        finally:
            with self._changed:
                self._writing -= 1
                self._changed.notify_all()

    def close(self, timeout: float = 10) -> None:
        with self._changed:
            self._open = False
            self._changed.wait_for(lambda: self._writing == 0, timeout)


class Guarded:
    """A target of Dask's store written through a gate (in this process;
    a task in another one writes directly, and is killed if abandoned)."""

    def __init__(self, target: Any, gate: Optional[Gate]) -> None:
        self.target, self.gate, self._token = target, gate, uuid.uuid4().hex

    def __setitem__(self, key: Any, value: Any) -> None:
        if self.gate is None:
            self.target[key] = value
        else:
            self.gate.write(self.target, key, value)

    def __getstate__(self) -> Dict[str, Any]:
        return {**self.__dict__, "gate": None}

    def __dask_tokenize__(self) -> Tuple[str, str]:
        return (type(self).__name__, self._token)
