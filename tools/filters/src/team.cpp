#include "team.hpp"

#include <algorithm>

namespace velmora {

Team::Team(int threads, std::int64_t items, Work work) : work_(std::move(work)), items_(items) {
    const auto count = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(threads, items)));
    threads_.reserve(static_cast<std::size_t>(count));
    try {
        for (int w = 0; w < count; ++w) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++running_;
            }
            try {
                threads_.emplace_back(&Team::run, this, w);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                --running_;
                throw;
            }
        }
    } catch (...) {
        cancel();
        for (auto &t : threads_) t.join();
        throw;
    }
}

Team::~Team() {
    cancel();
    for (auto &t : threads_) {
        if (t.joinable()) t.join();
    }
}

void Team::run(int worker) {
    while (!stop_) {
        const std::int64_t item = next_++;
        if (item >= items_) break;
        try {
            work_(item, worker, stop_);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            stop_ = true;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) finished_.notify_all();
}

bool Team::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return finished_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

void Team::join() {
    for (auto &t : threads_) {
        if (t.joinable()) t.join();
    }
    if (error_) std::rethrow_exception(error_);
}

}  // namespace velmora
