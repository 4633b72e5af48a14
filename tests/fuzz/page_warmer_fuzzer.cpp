// libFuzzer harness for PageWarmer: the input is a sequence of operations on
// one fresh mapping of 32 pages, some of them written with a pattern first:
// asking for a range (any start and length, so ranges overlap, share pages and
// repeat), withdrawing one, and warming a budget. After every operation:
//
//   - no byte changed: the pattern stands, every other byte reads zero;
//   - warming faulted in only pages of ranges asked for and not withdrawn
//     since (pages are dropped again after each check, so every warm is seen
//     on its own);
//   - pending() fell by at least what warm() faulted in (resident pages are
//     passed over); warm() left work pending without faulting anything in
//     only for a budget under a page (what earlier calls warmed beyond theirs
//     is taken off); and all calls together faulted in less than a page more
//     than their budgets.
//
// On a system that cannot fault in memory this way, warming does nothing and
// only the bytes are checked.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "table/engine/page_warmer.h"

namespace {

constexpr std::size_t kPages = 32;

struct Memory {
    Memory() : page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        void* mapped =
            mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) std::abort();
        bytes = static_cast<unsigned char*>(mapped);
    }
    std::size_t page;
    unsigned char* bytes;
};

Memory& memory() {
    static Memory shared;  // one mapping for the whole run: dropped, never unmapped
    return shared;
}

[[noreturn]] void fail(const char* what, std::size_t detail) {
    std::fprintf(stderr, "page_warmer_fuzzer: %s (%zu)\n", what, detail);
    std::abort();
}

// Does this system fault in memory for the warmer at all? Probed once on a
// page of a mapping of its own.
bool supported() {
    static const bool answer = [] {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe == MAP_FAILED) std::abort();
        varnel::PageWarmer warmer;
        warmer.add(probe, page);
        warmer.warm(page);
        unsigned char flag = 0;
        mincore(probe, page, &flag);
        munmap(probe, page);
        return (flag & 1) != 0;
    }();
    return answer;
}

// The pattern byte of page `index`, offset 7, when the input wrote one there.
unsigned char pattern(std::size_t index) { return static_cast<unsigned char>(0x5a ^ index); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Memory& m = memory();
    const std::size_t page = m.page;
    madvise(m.bytes, kPages * page, MADV_DONTNEED);  // every page fresh: zeros, not resident

    // The first 4 bytes: which pages hold a pattern byte.
    std::vector<bool> written(kPages, false);
    std::vector<unsigned char> image(kPages * page, 0);  // what the mapping must read
    for (std::size_t i = 0; i < kPages; ++i) {
        const std::size_t byte = i / 8;
        if (byte < size && (data[byte] >> (i % 8) & 1) != 0) {
            written[i] = true;
            image[i * page + 7] = pattern(i);
        }
    }
    const auto write_pattern = [&] {
        for (std::size_t i = 0; i < kPages; ++i)
            if (written[i]) m.bytes[i * page + 7] = pattern(i);
    };
    write_pattern();
    const std::size_t skip = size < 4 ? size : 4;
    data += skip;
    size -= skip;

    varnel::PageWarmer warmer;
    // The pages that may be warmed: of ranges asked for, less the pages
    // withdrawn since (first and end page of each part), and by how many.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::vector<unsigned> asked(kPages, 0);
    std::vector<unsigned char> flags(kPages);
    std::size_t budgets = 0;  // asked of warm() so far
    std::size_t warmed = 0;   // what it went through

    auto check = [&](bool after_warm) {
        if (mincore(m.bytes, kPages * page, flags.data()) != 0) fail("mincore", 0);
        for (std::size_t i = 0; i < kPages; ++i) {
            const bool resident = (flags[i] & 1) != 0;
            if (after_warm && resident && !written[i] && asked[i] == 0)
                fail("a page not asked for faulted in", i);
        }
        if (std::memcmp(m.bytes, image.data(), image.size()) != 0) fail("a byte changed", 0);
        // Drop every page and write the pattern again, so that the next warm is seen alone.
        madvise(m.bytes, kPages * page, MADV_DONTNEED);
        write_pattern();
    };

    while (size >= 3) {
        const unsigned op = data[0] % 3;
        // Start and length in bytes, anywhere in the mapping.
        const std::size_t start = (static_cast<std::size_t>(data[1]) * kPages * page) / 256 + data[2];
        const std::size_t length =
            size >= 4 ? static_cast<std::size_t>(data[3]) * page / 4 + (data[0] >> 2) : 0;
        const std::size_t take = size >= 4 ? 4 : 3;
        data += take;
        size -= take;
        const std::size_t first = start < kPages * page ? start : kPages * page - 1;
        const std::size_t bytes = first + length <= kPages * page ? length : kPages * page - first;
        const std::size_t first_page = first / page;
        const std::size_t end_page = bytes == 0 ? first_page : (first + bytes + page - 1) / page;
        if (op == 0) {
            warmer.add(m.bytes + first, bytes);
            if (end_page > first_page) ranges.emplace_back(first_page, end_page);
        } else if (op == 1) {
            warmer.withdraw(m.bytes + first, bytes);
            // Its pages may no longer be warmed (the warmer drops more: every
            // range with a page left to warm among them).
            const std::size_t last_page = bytes == 0 ? first_page + 1 : end_page;
            std::vector<std::pair<std::size_t, std::size_t>> kept;
            for (const auto& range : ranges) {
                if (range.first < first_page)
                    kept.emplace_back(range.first, std::min(range.second, first_page));
                if (range.second > last_page)
                    kept.emplace_back(std::max(range.first, last_page), range.second);
            }
            ranges.swap(kept);
            check(false);
        } else {
            const std::size_t pending = warmer.pending();
            const std::size_t done = warmer.warm(length);
            budgets += length;
            warmed += done;
            if (supported()) {
                if (done > pending || warmer.pending() > pending - done)
                    fail("pending() did not fall by what warm() faulted in", done);
                if (done == 0 && warmer.pending() != 0 && length >= page)
                    fail("warm() did nothing with pages to fault in", warmer.pending());
                if (warmed >= budgets + page) fail("the warms went through more than their budgets", warmed);
            }
            check(true);
        }
        std::fill(asked.begin(), asked.end(), 0);
        for (const auto& range : ranges)
            for (std::size_t i = range.first; i < range.second; ++i) ++asked[i];
    }
    return 0;
}
