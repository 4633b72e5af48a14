// Memory mapped for one user, apart from the C allocator's heap: its pages
// cost nothing until touched, and the pages it gives back leave the process
// at once. (A buffer of a few MiB from malloc may come from the heap, where
// it shifts what later allocations reuse and so raises the peak of a load
// without a page of it touched.)
#pragma once

#include <cstddef>

namespace varnel {

class PageBuffer {
public:
    // Throws std::bad_alloc when the memory cannot be had.
    explicit PageBuffer(std::size_t bytes);
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer();

    // Page aligned.
    void* data() const { return data_; }

    // Gives back the whole pages within [first, first + bytes): they read as
    // zero when touched again. Where the system cannot, nothing is done.
    void release(void* first, std::size_t bytes) noexcept;

private:
    void* data_;
    std::size_t bytes_;
};

}  // namespace varnel
