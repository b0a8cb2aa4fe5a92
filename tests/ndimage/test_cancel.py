"""A cancel request for another thread's calls (velmora_core.kernels
.request_cancel): the compiled team's wait, the single-thread path off the
main thread and the engine's jobs stop and raise KeyboardInterrupt in that
thread; the request is taken by that call only, and clear_cancel withdraws
one not yet taken."""

import threading
import time

import numpy as np
import pytest

import velmora_ndimage
from support import settled_threads, workers_settle
from velmora_core import elements, kernels


@pytest.fixture(scope="module")
def volume():
    return np.random.default_rng(0).random((128, 128, 128), np.float32)


# Calls that take a good half second or more uncancelled on 15 threads.
CALLS = {
    "team": lambda v: velmora_ndimage.average(v, elements.ball(16)),
    "one thread": lambda v: velmora_ndimage.average(v, elements.ball(12), threads=1),
    "engine": lambda v: velmora_ndimage.vesselness(v, [1, 2, 3, 4, 5, 6, 7, 8]),
}


def run_in_thread(call, cancel_after=None):
    """Runs call() on a new thread, asking it to stop after `cancel_after`
    seconds; returns what it returned or raised."""
    outcome = {}

    def body():
        try:
            outcome["value"] = call()
        except BaseException as exc:  # handed to the test
            outcome["value"] = exc

    thread = threading.Thread(target=body)
    thread.start()
    if cancel_after is not None:
        time.sleep(cancel_after)
        kernels.request_cancel(thread.ident)
    thread.join(30)
    assert not thread.is_alive()
    # A request that the KeyboardInterrupt posted with it answered in Python
    # code, before any compiled call took it, stays until cleared: a later
    # thread given the same id would find it.
    kernels.clear_cancel(thread.ident)
    return outcome["value"]


@pytest.mark.parametrize("path", CALLS)
def test_a_request_stops_the_call_of_its_thread_with_keyboardinterrupt(volume, path):
    tasks = settled_threads()
    assert isinstance(run_in_thread(lambda: CALLS[path](volume), 0.05), KeyboardInterrupt)
    assert workers_settle(tasks) == (0, 0)


def test_the_request_is_taken_by_the_call_it_stops():
    small = np.random.default_rng(1).random((12, 13, 14), np.float32)
    expected = velmora_ndimage.average(small, elements.ball(2))
    wait = threading.Event()

    def cancelled_then_again():
        # The first call sees the request, the second runs to the end.
        wait.wait()
        try:
            velmora_ndimage.average(np.zeros((128, 128, 128), np.float32), elements.ball(16))
        except KeyboardInterrupt:
            pass
        else:
            return "not cancelled"
        return velmora_ndimage.average(small, elements.ball(2))

    outcome = {}
    thread = threading.Thread(target=lambda: outcome.setdefault("v", cancelled_then_again()))
    thread.start()
    wait.set()
    time.sleep(0.05)
    kernels.request_cancel(thread.ident)
    thread.join(30)
    kernels.clear_cancel(thread.ident)
    assert np.array_equal(outcome["v"], expected)


def test_clear_cancel_withdraws_a_request_and_others_threads_are_left_alone():
    small = np.random.default_rng(2).random((12, 13, 14), np.float32)
    expected = velmora_ndimage.average(small, elements.ball(2))
    gate = threading.Event()

    def body():
        gate.wait()
        return velmora_ndimage.average(small, elements.ball(2))

    outcome = {}
    thread = threading.Thread(target=lambda: outcome.setdefault("v", body()))
    thread.start()
    kernels.request_cancel(thread.ident)
    kernels.clear_cancel(thread.ident)
    # A request for a thread that runs nothing of ours changes nothing here.
    kernels.request_cancel(threading.get_ident() + 1)
    kernels.clear_cancel(threading.get_ident() + 1)
    gate.set()
    thread.join(30)
    assert np.array_equal(outcome["v"], expected)


def test_a_request_without_post_stops_the_compiled_calls_only():
    # The thread's Python code runs on (a posted KeyboardInterrupt would end
    # it at once); its next compiled call takes the request and stops.
    asked, ran = threading.Event(), []

    def body():
        asked.wait()
        time.sleep(0.05)
        ran.append(True)
        return velmora_ndimage.average(np.zeros((128, 128, 128), np.float32), elements.ball(16))

    outcome = {}

    def guarded():
        try:
            outcome["v"] = body()
        except BaseException as exc:  # handed to the test
            outcome["v"] = exc

    thread = threading.Thread(target=guarded)
    thread.start()
    kernels.request_cancel(thread.ident, post=False)
    asked.set()
    thread.join(30)
    kernels.clear_cancel(thread.ident)
    assert ran == [True] and isinstance(outcome["v"], KeyboardInterrupt)
