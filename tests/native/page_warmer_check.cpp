// PageWarmer on fresh mappings, where residency (mincore) shows which pages
// were faulted in:
//
//   1. Warming faults in exactly the pages asked for, a piece of each range in
//      turn, and changes no byte, written or not.
//   2. A thread that fills a range while another warms it keeps every byte it
//      wrote.
//   3. A withdrawn range is never faulted in afterwards, also when it is
//      withdrawn while another thread is warming it: its pages, dropped
//      after the withdrawal, stay out.
//
// On a system that cannot fault in memory this way, warming does nothing: the
// check then verifies only that no byte changed.
//
//   page_warmer_check
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "table/engine/page_warmer.h"

namespace {

int failures = 0;

void report(const std::string& what) {
    if (++failures <= 20) std::printf("MISMATCH %s\n", what.c_str());
}

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// A fresh private mapping of `pages` pages, none resident yet.
class Mapping {
public:
    explicit Mapping(std::size_t pages) : bytes_(pages * kPage) {
        void* memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            std::perror("mmap");
            std::exit(2);
        }
        data_ = static_cast<unsigned char*>(memory);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { munmap(data_, bytes_); }

    unsigned char* data() const { return data_; }
    unsigned char* page(std::size_t index) const { return data_ + index * kPage; }
    std::size_t bytes() const { return bytes_; }
    // Which pages are resident, one flag each.
    std::vector<bool> resident() const {
        std::vector<unsigned char> flags(bytes_ / kPage);
        if (mincore(data_, bytes_, flags.data()) != 0) std::perror("mincore");
        std::vector<bool> result(flags.size());
        for (std::size_t i = 0; i < flags.size(); ++i) result[i] = (flags[i] & 1) != 0;
        return result;
    }
    // Drops every page: they read as zeros again and are not resident.
    void drop() const { madvise(data_, bytes_, MADV_DONTNEED); }

private:
    unsigned char* data_ = nullptr;
    std::size_t bytes_;
};

std::size_t count_resident(const std::vector<bool>& flags) {
    std::size_t count = 0;
    for (const bool flag : flags) count += flag ? 1 : 0;
    return count;
}

// Does this system fault in memory for the warmer at all?
bool warming_supported() {
    const Mapping probe(1);
    varnel::PageWarmer warmer;
    warmer.add(probe.data(), probe.bytes());
    warmer.warm(probe.bytes());
    return probe.resident()[0];
}

// Part 1.
void check_pages_and_bytes(bool supported) {
    const std::size_t pages = 64;
    const Mapping a(pages);
    const Mapping b(pages);
    // Some bytes written before warming, in a few pages of each; the ranges
    // asked for leave out the first and last four pages of each mapping, and
    // start and end inside a page.
    for (std::size_t i = 0; i < pages; i += 7) {
        a.page(i)[5] = static_cast<unsigned char>(i + 1);
        b.page(i)[kPage - 1] = static_cast<unsigned char>(i + 2);
    }
    const std::vector<bool> written_a = a.resident();
    const std::vector<bool> written_b = b.resident();
    varnel::PageWarmer warmer;
    warmer.add(a.page(4) + 100, 40 * kPage - 200);  // pages 4 to 43
    warmer.add(b.page(4) + 100, 50 * kPage - 200);  // pages 4 to 53
    if (warmer.pending() != 90 * kPage) report("pending() counts the whole pages asked for");

    // 32 pages' worth: 64 KiB of each range, in pieces taken in turn (4 KiB pages).
    const std::size_t piece_pages = (64 << 10) / kPage;
    const std::size_t first = warmer.warm(2 * piece_pages * kPage);
    if (supported) {
        const std::vector<bool> now_a = a.resident();
        const std::vector<bool> now_b = b.resident();
        for (std::size_t i = 0; i < pages; ++i) {
            const bool warmed_a = i >= 4 && i < 4 + piece_pages;
            const bool warmed_b = i >= 4 && i < 4 + piece_pages;
            if (now_a[i] != (written_a[i] || warmed_a) || now_b[i] != (written_b[i] || warmed_b))
                report("after the first warm, page " + std::to_string(i) +
                       " is not as expected: a piece of each range");
        }
        if (first != 2 * piece_pages * kPage)
            report("the first warm went through " + std::to_string(first) + " bytes");
    }
    while (warmer.warm(1 << 20) != 0) {
    }
    if (warmer.pending() != 0) report("ranges left pending after warming them all");
    if (supported) {
        const std::vector<bool> now_a = a.resident();
        const std::vector<bool> now_b = b.resident();
        for (std::size_t i = 0; i < pages; ++i) {
            if (now_a[i] != (written_a[i] || (i >= 4 && i < 44)))
                report("page " + std::to_string(i) +
                       " of the first range: faulted in outside it, or not inside it");
            if (now_b[i] != (written_b[i] || (i >= 4 && i < 54)))
                report("page " + std::to_string(i) +
                       " of the second range: faulted in outside it, or not inside it");
        }
    }
    for (std::size_t i = 0; i < pages * kPage; ++i) {
        const std::size_t page = i / kPage;
        const std::size_t offset = i % kPage;
        const unsigned char want_a = page % 7 == 0 && offset == 5 ? static_cast<unsigned char>(page + 1) : 0;
        const unsigned char want_b =
            page % 7 == 0 && offset == kPage - 1 ? static_cast<unsigned char>(page + 2) : 0;
        if (a.data()[i] != want_a || b.data()[i] != want_b) {
            report("warming changed byte " + std::to_string(i));
            break;
        }
    }
}

// Part 2.
void check_filling_while_warming() {
    const std::size_t pages = 2048;  // 8 MiB of 4 KiB pages
    const Mapping memory(pages);
    varnel::PageWarmer warmer;
    warmer.add(memory.data(), memory.bytes());
    std::atomic<bool> filled{false};
    std::thread helper([&] {
        while (!filled.load() && warmer.warm(256 << 10) != 0) {
        }
    });
    auto* words = reinterpret_cast<std::uint64_t*>(memory.data());
    const std::size_t count = memory.bytes() / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < count; ++i) words[i] = i * 0x9e3779b97f4a7c15ULL + 1;
    filled.store(true);
    helper.join();
    for (std::size_t i = 0; i < count; ++i) {
        if (words[i] != i * 0x9e3779b97f4a7c15ULL + 1) {
            report("a word written while the memory was warmed changed: word " + std::to_string(i));
            break;
        }
    }
}

// Part 3: a range withdrawn while a helper warms it, over and over: the
// helper works on the two ranges in turn, a piece of 16 pages at a time, so a
// withdrawal often comes while a piece of it is under way. After each
// withdrawal its pages are dropped, and once the helper has stopped none of
// them may be resident.
void check_withdrawal(bool supported) {
    const std::size_t pages = 4096;
    const Mapping kept(pages);
    const Mapping withdrawn(pages);
    const std::size_t asked = 2 * pages * kPage;
    for (int round = 0; round < 40; ++round) {
        varnel::PageWarmer warmer;
        warmer.add(kept.data(), kept.bytes());
        warmer.add(withdrawn.data(), withdrawn.bytes());
        std::atomic<bool> stop{false};
        std::thread helper([&] {
            while (!stop.load()) warmer.warm(64 << 10);
        });
        // Wait until the helper is a varying number of pieces in.
        const std::size_t pieces_in = 1 + static_cast<std::size_t>(round) * 3;
        while (warmer.pending() + pieces_in * (64 << 10) > asked) std::this_thread::yield();
        warmer.withdraw(withdrawn.data() + 3, withdrawn.bytes() - 3 - kPage);
        withdrawn.drop();
        while (warmer.pending() != 0) std::this_thread::yield();
        stop.store(true);
        helper.join();
        const std::size_t resident = count_resident(withdrawn.resident());
        if (resident != 0)
            report("round " + std::to_string(round) + ": " + std::to_string(resident) +
                   " pages of a withdrawn range were faulted in after the withdrawal");
        if (supported && count_resident(kept.resident()) != pages)
            report("round " + std::to_string(round) + ": the range kept was not warmed whole");
        kept.drop();
        withdrawn.drop();
    }
}

}  // namespace

int main() {
    const bool supported = warming_supported();
    check_pages_and_bytes(supported);
    check_filling_while_warming();
    check_withdrawal(supported);
    std::printf("warming %s on this system\n", supported ? "faults pages in" : "does nothing");
    if (failures != 0) {
        std::printf("%d mismatches\n", failures);
        return 1;
    }
    std::printf("no mismatch\n");
    return 0;
}
