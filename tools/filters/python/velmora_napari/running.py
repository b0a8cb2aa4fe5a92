"""A widget's job run off the viewer's thread (napari's thread_worker), and
its Cancel: a request to the compiled calls of the
job's thread (velmora_core.kernels.request_cancel), which stops them within
a fraction of a second and raises KeyboardInterrupt there. The job's
outcome reaches the viewer's thread as results to show or a message for
napari's notifications, never as a traceback."""

import threading
from typing import Any, Callable, Optional

# napari ships no type information.
from napari.qt.threading import create_worker  # type: ignore[import-untyped]
from napari.utils.notifications import show_error, show_info  # type: ignore[import-untyped]

from velmora_core import kernels

from .layers import Refused

__all__ = ["Job", "show_error"]


class Job:
    """`compute()` run on a worker thread; `deliver(result)` then runs on the
    viewer's thread, `ended()` after either. `cancel()` asks the compiled
    calls of the running compute to stop (once)."""

    def __init__(
        self,
        title: str,
        compute: Callable[[], Any],
        deliver: Callable[[Any], None],
        ended: Callable[[], None],
    ) -> None:
        self.title = title
        self.outcome: Optional[str] = None  # "done", "cancelled", "refused" or "failed"
        self._compute = compute
        self._deliver = deliver
        self._ended = ended
        self._lock = threading.Lock()
        self._thread: Optional[int] = None
        self._asked = False
        self.worker = create_worker(self._body, _start_thread=False)
        self.worker.returned.connect(self._returned)

    def start(self) -> None:
        self.worker.start()

    def cancel(self) -> None:
        """Asks the compute to stop; it ends as cancelled."""
        with self._lock:
            if self._thread is not None and not self._asked:
                self._asked = True
                kernels.request_cancel(self._thread)

    @property
    def running(self) -> bool:
        return self.outcome is None

    def _body(self) -> Any:
        thread = threading.get_ident()
        # A request left from an earlier job on this pooled thread goes.
        kernels.clear_cancel(thread)
        try:
            with self._lock:
                self._thread = thread
            try:
                result = self._compute()
            finally:
                with self._lock:
                    self._thread = None
                kernels.clear_cancel(thread)
            return "done", result
        except KeyboardInterrupt:
            return "cancelled", None
        except Refused as exc:
            return "refused", str(exc)
        except (ValueError, TypeError, MemoryError) as exc:
            return "refused", f"{self.title}: {exc}"
        except Exception as exc:  # shown in the notification, not the console
            return "failed", f"{self.title} failed: {type(exc).__name__}: {exc}"

    def _returned(self, value: Any) -> None:
        outcome, payload = value
        try:
            if outcome == "done":
                try:
                    self._deliver(payload)
                except Refused as exc:
                    outcome, payload = "refused", str(exc)
            if outcome == "cancelled":
                show_info(f"{self.title}: cancelled")
            elif outcome != "done":
                show_error(str(payload))
        finally:
            self.outcome = outcome
            self._ended()
