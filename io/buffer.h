// The one allocation scheme of the conversion path: storage taken when first
// needed, grown only for a larger size, reused after that, and freed with its
// owner or by release(). Running out of memory is a result, not an exception.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

template <typename T>
class GrowingBuffer {
public:
    // Room for `count` elements; their values are unspecified (a fresh block
    // is left uninitialised: untouched pages cost nothing). False, with the
    // old room kept, when the memory cannot be had.
    bool reserve(size_t count) {
        if (count <= capacity_) return true;
        std::unique_ptr<T[]> larger(new (std::nothrow) T[count]);
        if (!larger) return false;
        data_ = std::move(larger);
        capacity_ = count;
        return true;
    }
    void release() {
        data_.reset();
        capacity_ = 0;
    }
    T* data() const { return data_.get(); }
    size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<T[]> data_;
    size_t capacity_ = 0;
};
