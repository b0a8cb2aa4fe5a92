#include "teamCall.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace py = pybind11;

namespace velmora {
namespace {

// How long the calling thread waits between two checks for signals.
constexpr std::chrono::milliseconds kSignalSlice{50};

// Whether the calling thread is the interpreter's main thread, the only one
// on which Python runs signal handlers.
bool onMainThread() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// The interpreter's exit, as the threads that released the lock see it.
// Once Python has set itself finalizing, any thread but the exiting one
// that asks for the lock is ended inside that request (pthread_exit on
// Python 3.9 to 3.13), and the unwinding of the C++ frames above it aborts
// the process where it meets a noexcept frame, or drops Python references
// without the lock. Python's atexit callbacks run before that, on the
// exiting thread, with every non-daemon thread joined: the callback marks
// the exit and waits until the threads already asking have the lock; a
// thread that finds the mark never asks.
struct ExitWatch {
    std::mutex mutex;
    std::condition_variable settled;
    bool exiting = false;
    unsigned long exitingThread = 0;
    int asking = 0;  // threads between the check and having the lock
};

// Never destroyed: a sleeping thread outlives the process's static objects.
ExitWatch &exitWatch() {
    static ExitWatch *const watch = new ExitWatch;
    return *watch;
}

// The atexit callback: runs on the exiting thread, holding the lock.
void markExit() {
    ExitWatch &watch = exitWatch();
    PyThreadState *state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(watch.mutex);
        watch.exiting = true;
        watch.exitingThread = PyThread_get_thread_ident();
        watch.settled.wait(lock, [&] { return watch.asking == 0; });
    }
    PyEval_RestoreThread(state);
}

// The threads (by Python thread ident) whose compiled calls are asked to
// stop. `pending` counts them, so that the single-thread path reads one
// atomic per item while none is asked.
struct CancelRequests {
    std::mutex mutex;
    std::unordered_set<unsigned long> threads;
    std::atomic<int> pending{0};
};

// Never destroyed, as exitWatch.
CancelRequests &cancelRequests() {
    static CancelRequests *const requests = new CancelRequests;
    return *requests;
}

// Whether `thread` has a request; takes it away when `take`.
bool cancelAsked(unsigned long thread, bool take) {
    CancelRequests &requests = cancelRequests();
    if (requests.pending.load() == 0) return false;
    std::lock_guard<std::mutex> lock(requests.mutex);
    const auto found = requests.threads.find(thread);
    if (found == requests.threads.end()) return false;
    if (take) {
        requests.threads.erase(found);
        --requests.pending;
    }
    return true;
}

// Takes away the calling thread's request and the KeyboardInterrupt that
// requestCancel posted to it, then raises KeyboardInterrupt here. Holds the
// interpreter lock.
[[noreturn]] void raiseCancelled() {
    const unsigned long self = PyThread_get_thread_ident();
    cancelAsked(self, true);
    PyThreadState_SetAsyncExc(self, nullptr);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

// Cancels the team and waits for every worker; their exception is dropped.
void stop(Team &team) {
    team.cancel();
    try {
        team.join();
    } catch (...) {
        // The caller has an exception of its own to raise, or none to run.
    }
}

// Takes the interpreter lock back for `state`, which this thread released.
// After the exit was marked, a thread other than the exiting one instead
// stops `team` (when there is one) and sleeps until the process ends. A
// plain call, not a destructor, so that even a thread that Python ends in
// here unwinds through no noexcept frame.
void reacquire(PyThreadState *state, const std::unique_ptr<Team> &team) {
    ExitWatch &watch = exitWatch();
    bool ended;
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        ended = watch.exiting && PyThread_get_thread_ident() != watch.exitingThread;
        if (!ended) ++watch.asking;
    }
    if (ended) {
        if (team) stop(*team);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    PyEval_RestoreThread(state);
    std::lock_guard<std::mutex> lock(watch.mutex);
    if (--watch.asking == 0) watch.settled.notify_all();
}

// Runs `f` (plain C++, no Python) with the interpreter lock released, takes
// the lock back as reacquire says, then rethrows what `f` threw.
template <class F>
void released(const std::unique_ptr<Team> &team, F &&f) {
    std::exception_ptr error;
    PyThreadState *state = PyEval_SaveThread();
    try {
        f();
    } catch (...) {
        error = std::current_exception();
    }
    reacquire(state, team);
    if (error) std::rethrow_exception(error);
}

}  // namespace

void runTeam(int threads, std::int64_t items, Team::Work work) {
    std::unique_ptr<Team> team;
    const unsigned long self = PyThread_get_thread_ident();
    if (teamSize(threads, items) == 1 && !onMainThread()) {
        bool cancelled = false;
        released(team, [&] {
            const std::atomic<bool> never{false};
            for (std::int64_t item = 0; item < items; ++item) {
                if (cancelAsked(self, false)) {
                    cancelled = true;
                    return;
                }
                work(item, 0, never);
            }
        });
        if (cancelled) raiseCancelled();
        return;
    }
    released(team, [&] { team = std::make_unique<Team>(threads, items, std::move(work)); });
    for (;;) {
        bool done = false;
        released(team, [&] { done = team->waitFor(kSignalSlice); });
        if (done) break;
        if (PyErr_CheckSignals() != 0) {
            released(team, [&] { stop(*team); });
            throw py::error_already_set();
        }
        if (cancelAsked(self, false)) {
            released(team, [&] { stop(*team); });
            raiseCancelled();
        }
    }
    released(team, [&] { team->join(); });
}

void requestCancel(unsigned long thread, bool post) {
    CancelRequests &requests = cancelRequests();
    {
        std::lock_guard<std::mutex> lock(requests.mutex);
        if (requests.threads.insert(thread).second) ++requests.pending;
    }
    if (post) PyThreadState_SetAsyncExc(thread, PyExc_KeyboardInterrupt);
}

void clearCancel(unsigned long thread) {
    cancelAsked(thread, true);
    PyThreadState_SetAsyncExc(thread, nullptr);
}

void watchInterpreterExit() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&markExit));
}

}  // namespace velmora
