/*
 * Gives each buffer a private anonymous mapping of its own on Linux, and aligned operator new
 * memory elsewhere, where release does nothing.
 */
#include "table/engine/load/page_buffer.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace varnel {

#if defined(__linux__)

PageBuffer::PageBuffer(std::size_t bytes) : bytes_(bytes) {
    data_ = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not null. Throwing here also means the destructor never
    // runs on that value.
    if (data_ == MAP_FAILED) throw std::bad_alloc();
}

PageBuffer::~PageBuffer() { ::munmap(data_, bytes_); }

void PageBuffer::release(void* first, std::size_t bytes) noexcept {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Start rounds up and end down, so a page only partly in the range keeps its bytes. With
    // 4096-byte pages, first = 5000 and bytes = 10000 give 8192 to 12288, one page; a range
    // without a whole page is skipped.
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(first) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(first) + bytes) / page * page;
    if (start < end) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

#else

PageBuffer::PageBuffer(std::size_t bytes)
    : data_(::operator new(bytes, std::align_val_t{4096})), bytes_(bytes) {}

PageBuffer::~PageBuffer() { ::operator delete(data_, std::align_val_t{4096}); }

void PageBuffer::release(void*, std::size_t) noexcept {}

#endif

}  // namespace varnel
