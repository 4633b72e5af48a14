// libFuzzer harness for PageWarmer: the input is a sequence of operations on
// one fresh mapping of 32 pages, some of them written with a pattern first:
// asking for a range (any start and length, so ranges overlap, share pages and
// repeat), withdrawing one of those kept (or no range), and warming a budget.
// After every operation:
//
//   - no byte changed: the pattern stands, every other byte reads zero;
//   - warming faulted in only pages of ranges kept (asked for and not
//     withdrawn): a withdrawn range's pages that no range kept shares are
//     never warmed again (pages are dropped again after each check, so every
//     warm is seen on its own);
//   - a range asked for gets a handle, none for no bytes, and no two ranges
//     kept share one (handles of withdrawn ranges are given out again);
//   - pending() rises by the pages of a range asked for, falls by at most
//     those of a range withdrawn, never counts more than the ranges kept, and
//     falls by at least what warm() faulted in (resident pages are passed
//     over); warm() left work pending without faulting anything in only for a
//     budget under a page (what earlier calls warmed beyond theirs is taken
//     off); and all calls together faulted in less than a page more than their
//     budgets.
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

#include "table/engine/warming/page_warmer.h"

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
        const varnel::PageWarmer::Range range = warmer.add(probe, page);
        warmer.warm(page);
        warmer.withdraw(range);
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

    using varnel::PageWarmer;
    PageWarmer warmer;
    // The ranges kept (asked for and not withdrawn), and by how many of them
    // each page may be warmed.
    struct Kept {
        PageWarmer::Range range;
        std::size_t first_page;
        std::size_t end_page;
    };
    std::vector<Kept> kept;
    std::vector<unsigned> asked(kPages, 0);
    std::vector<unsigned char> flags(kPages);
    std::size_t budgets = 0;  // asked of warm() so far
    std::size_t warmed = 0;   // what it went through
    const auto kept_bytes = [&] {
        std::size_t bytes = 0;
        for (const Kept& range : kept) bytes += (range.end_page - range.first_page) * page;
        return bytes;
    };

    auto check = [&](bool after_warm) {
        if (mincore(m.bytes, kPages * page, flags.data()) != 0) fail("mincore", 0);
        for (std::size_t i = 0; i < kPages; ++i) {
            const bool resident = (flags[i] & 1) != 0;
            if (after_warm && resident && !written[i] && asked[i] == 0)
                fail("a page not asked for, or withdrawn, faulted in", i);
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
        const std::size_t pick = data[1];  // of the ranges kept, to withdraw
        const std::size_t take = size >= 4 ? 4 : 3;
        data += take;
        size -= take;
        const std::size_t first = start < kPages * page ? start : kPages * page - 1;
        const std::size_t bytes = first + length <= kPages * page ? length : kPages * page - first;
        const std::size_t first_page = first / page;
        const std::size_t end_page = bytes == 0 ? first_page : (first + bytes + page - 1) / page;
        const std::size_t pending = warmer.pending();
        if (op == 0) {
            const PageWarmer::Range range = warmer.add(m.bytes + first, bytes);
            if (bytes == 0 && range != PageWarmer::kNoRange) fail("a range of no bytes got a handle", range);
            if (range != PageWarmer::kNoRange) {
                for (const Kept& other : kept)
                    if (other.range == range) fail("a handle given to two ranges kept", range);
                kept.push_back(Kept{range, first_page, end_page});
            }
            if (supported()) {
                if (bytes != 0 && range == PageWarmer::kNoRange)
                    fail("a range asked for got no handle", bytes);
                if (warmer.pending() != pending + (end_page - first_page) * page)
                    fail("pending() did not rise by the pages asked for", warmer.pending());
            }
        } else if (op == 1) {
            if (kept.empty()) {
                warmer.withdraw(PageWarmer::kNoRange);
                if (warmer.pending() != pending) fail("withdrawing no range changed pending()", pending);
            } else {
                // Its pages may no longer be warmed, but for those of other
                // ranges kept.
                const std::size_t index = pick % kept.size();
                const Kept gone = kept[index];
                kept[index] = kept.back();
                kept.pop_back();
                warmer.withdraw(gone.range);
                if (warmer.pending() > pending ||
                    pending - warmer.pending() > (gone.end_page - gone.first_page) * page)
                    fail("pending() fell by more than the range withdrawn", warmer.pending());
            }
            check(false);
        } else {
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
        if (warmer.pending() > kept_bytes())
            fail("pending() counts more than the ranges kept", warmer.pending());
        std::fill(asked.begin(), asked.end(), 0);
        for (const Kept& range : kept)
            for (std::size_t i = range.first_page; i < range.end_page; ++i) ++asked[i];
    }
    for (const Kept& range : kept) warmer.withdraw(range.range);
    if (warmer.pending() != 0) fail("pending() with every range withdrawn", warmer.pending());
    return 0;
}
