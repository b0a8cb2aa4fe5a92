#include "team.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <new>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

// What a team's workers share; held by the team and by each worker's turn,
// so that it outlives the last worker's unlock.
struct Team::State {
    Work work;
    std::int64_t items = 0;
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
    std::exception_ptr error;

    void run(int worker) {
        while (!stop) {
            const std::int64_t item = next++;
            if (item >= items) break;
            try {
                work(item, worker, stop);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
                stop = true;
            }
        }
        done();
    }

    void done() {
        std::lock_guard<std::mutex> lock(mutex);
        if (--running == 0) finished.notify_all();
    }
};

namespace {

// The process's worker threads: a team's turns (a worker number each) go
// to waiting threads one by one, each woken on its own condition variable
// (waking them all on one would have them queue for its lock), and to new
// threads when none waits, so every turn has a thread at once. A thread
// that finished its turn waits again; threads are never joined (detached,
// waiting at exit).
struct Pool {
    struct Worker {
        std::mutex mutex;
        std::condition_variable woken;
        std::shared_ptr<Team::State> state;
        int turn = 0;
    };

    std::mutex mutex;
    std::vector<Worker *> waiting;
    int threads = 0;
    Pool *forsaken = nullptr;  // a forked child's copy of its parent's pool

    // Hands workers 0 to count - 1 of `state` to threads; false when a
    // thread could not be started (the turns not handed are then counted
    // done without running; those handed run as usual).
    bool hand(const std::shared_ptr<Team::State> &state, int count) {
        std::vector<std::pair<Worker *, int>> woken;
        int handed = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (; handed < count; ++handed) {
                if (!waiting.empty()) {
                    woken.emplace_back(waiting.back(), handed);
                    waiting.pop_back();
                    continue;
                }
                auto *worker = new (std::nothrow) Worker;
                if (!worker) break;
                worker->state = state;
                worker->turn = handed;
                try {
                    std::thread(&Pool::serve, this, worker).detach();
                } catch (...) {
                    delete worker;
                    break;
                }
                ++threads;
            }
        }
        for (const auto &w : woken) {
            {
                std::lock_guard<std::mutex> lock(w.first->mutex);
                w.first->state = state;
                w.first->turn = w.second;
            }
            w.first->woken.notify_one();
        }
        for (int k = handed; k < count; ++k) state->done();
        return handed == count;
    }

    void serve(Worker *worker) {
        for (;;) {
            std::shared_ptr<Team::State> state;
            int turn;
            {
                std::unique_lock<std::mutex> lock(worker->mutex);
                worker->woken.wait(lock, [worker] { return worker->state != nullptr; });
                state = std::move(worker->state);
                worker->state = nullptr;
                turn = worker->turn;
            }
            state->run(turn);
            state.reset();
            std::lock_guard<std::mutex> lock(mutex);
            waiting.push_back(worker);
        }
    }
};

// The pool; a forked child starts a new one, as its copy of the parent's
// threads does not run (the old one is left as it is, its lock may be held,
// and kept reachable from the new one).
std::atomic<Pool *> current{nullptr};

void forked() {
    auto *fresh = new Pool;
    fresh->forsaken = current.load();
    current.store(fresh);
}

Pool &pool() {
    static const bool registered = [] {
        current.store(new Pool);
        pthread_atfork(nullptr, nullptr, &forked);
        return true;
    }();
    (void)registered;
    return *current.load();
}

}  // namespace

int teamSize(int threads, std::int64_t items) {
    return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, items)));
}

Team::Team(int threads, std::int64_t items, Work work) : state_(std::make_shared<State>()) {
    const int count = teamSize(threads, items);
    state_->work = std::move(work);
    state_->items = items;
    state_->running = count;
    if (!pool().hand(state_, count)) {
        cancel();
        waitFor(std::chrono::milliseconds::max());
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start a worker thread");
    }
}

Team::~Team() {
    cancel();
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->finished.wait(lock, [this] { return state_->running == 0; });
    // The work and an exception not rethrown end here, on the calling
    // thread, not on whichever worker lets the state go last.
    state_->work = nullptr;
    state_->error = nullptr;
}

void Team::cancel() { state_->stop = true; }

bool Team::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    const auto settled = [this] { return state_->running == 0; };
    if (timeout == std::chrono::milliseconds::max()) {
        state_->finished.wait(lock, settled);
        return true;
    }
    return state_->finished.wait_for(lock, timeout, settled);
}

void Team::join() {
    waitFor(std::chrono::milliseconds::max());
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        error = std::move(state_->error);
        state_->error = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

PoolCount poolCount() {
    Pool &p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return {p.threads, static_cast<int>(p.waiting.size())};
}

}  // namespace velmora
