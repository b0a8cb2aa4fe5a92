// A growable buffer that a worker reuses from plane to plane.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velmora {

// Memory comes from malloc, and a refusal is thrown as std::bad_alloc.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    Scratch(Scratch &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    ~Scratch() { std::free(data_); }

    // At least n floats, their content unspecified.
    float *floats(std::int64_t n) {
        const auto wanted = static_cast<std::size_t>(n > 0 ? n : 1);
        if (wanted > size_) {
            std::free(data_);
            data_ = nullptr;
            size_ = 0;
            if (wanted > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
            data_ = static_cast<float *>(std::malloc(wanted * sizeof(float)));
            if (!data_) throw std::bad_alloc();
            size_ = wanted;
        }
        return data_;
    }

    // At least n items of T (of at most malloc's alignment), their content
    // unspecified (the same memory).
    template <class T>
    T *items(std::int64_t n) {
        constexpr auto size = static_cast<std::int64_t>(sizeof(T));
        if (n > INT64_MAX / size) throw std::bad_alloc();
        return reinterpret_cast<T *>(floats((std::max<std::int64_t>(n, 1) * size + 3) / 4));
    }

    // At least n doubles, their content unspecified (the same memory).
    double *doubles(std::int64_t n) { return items<double>(n); }

private:
    float *data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace velmora
