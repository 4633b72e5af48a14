// PageWarmer on fresh mappings, where residency (mincore) shows which pages
// were faulted in:
//
//   1. Warming faults in exactly the pages asked for, a piece of each range in
//      turn, and changes no byte, written or not; pending() falls by what
//      warm() faulted in.
//   2. The turns survive withdrawals: after a range is withdrawn, the pieces
//      go on to the ranges whose turn had not come yet in that round.
//   3. Ranges that share a page at their ends are kept apart: withdrawing one
//      keeps the other whole, shared page included, and a handle given out
//      again after a withdrawal names only its new range.
//   4. A thread that fills a range while another warms it keeps every byte it
//      wrote.
//   5. A withdrawn range is never faulted in afterwards, also when it is
//      withdrawn while another thread is warming it: its pages, dropped
//      after the withdrawal, stay out.
//   6. Many ranges (one per column of a very wide table): 200,000 are added,
//      warmed a little and withdrawn in random order, the last half while
//      helpers warm, and it takes time in proportion to the ranges (printed).
//      Along the way pending() counts exactly the pages of the ranges kept
//      that are not resident, and no page outside them is.
//
// On a system that cannot fault in memory this way, warming does nothing: the
// check then verifies only that no byte changed and that nothing is left
// pending.
//
//   page_warmer_check [doctest options: -tc="many ranges"]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "native_check.h"
#include "table/engine/warming/page_warmer.h"

namespace {

using varnel::PageWarmer;
using varnel_check::report;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
// The pages of a piece the warmer faults in at a time.
const std::size_t kPiecePages = std::max<std::size_t>(1, PageWarmer::kPieceBytes / kPage);

// A fresh private mapping of `pages` pages, none resident yet. Reserves no
// swap: only the pages faulted in take memory.
class Mapping {
public:
    explicit Mapping(std::size_t pages) : bytes_(pages * kPage) {
        void* memory =
            mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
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
    void drop() const { drop(0, bytes_ / kPage); }
    void drop(std::size_t first_page, std::size_t pages) const {
        madvise(page(first_page), pages * kPage, MADV_DONTNEED);
    }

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
    PageWarmer warmer;
    const PageWarmer::Range range = warmer.add(probe.data(), probe.bytes());
    warmer.warm(probe.bytes());
    warmer.withdraw(range);
    return probe.resident()[0];
}

// 1.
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
    PageWarmer warmer;
    if (warmer.add(a.page(10), 0) != PageWarmer::kNoRange) report("a range of no bytes was given a handle");
    warmer.withdraw(PageWarmer::kNoRange);
    const PageWarmer::Range range_a = warmer.add(a.page(4) + 100, 40 * kPage - 200);  // pages 4 to 43
    const PageWarmer::Range range_b = warmer.add(b.page(4) + 100, 50 * kPage - 200);  // pages 4 to 53
    if (range_a == PageWarmer::kNoRange || range_b == PageWarmer::kNoRange || range_a == range_b)
        report("two ranges asked for were not given two handles");
    if (warmer.pending() != 90 * kPage) report("pending() counts the whole pages asked for");

    // Two pieces of each range, taken in turn.
    const std::size_t first_pages = 2 * kPiecePages;
    const std::size_t first = warmer.warm(2 * first_pages * kPage);
    if (supported) {
        const std::vector<bool> now_a = a.resident();
        const std::vector<bool> now_b = b.resident();
        for (std::size_t i = 0; i < pages; ++i) {
            const bool warmed = i >= 4 && i < 4 + first_pages;
            if (now_a[i] != (written_a[i] || warmed) || now_b[i] != (written_b[i] || warmed))
                report("after the first warm, page " + std::to_string(i) +
                       " is not as expected: two pieces of each range");
        }
        if (first != 2 * first_pages * kPage)
            report("the first warm went through " + std::to_string(first) + " bytes");
        // Pages written before (one in seven) are passed over without counting.
        if (warmer.pending() > 90 * kPage - first) report("pending() did not fall by what warm() faulted in");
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
    // Ranges warmed whole are withdrawn like any other.
    warmer.withdraw(range_a);
    warmer.withdraw(range_b);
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

// 2: five ranges of three pieces each, in a mapping of their own each. A
// round gives a piece to each in the order they were added; `before` pieces
// are warmed, one range is withdrawn, `after` more pieces are warmed, and
// each range must then hold the pieces given.
void check_turns(bool supported) {
    if (!supported) return;
    struct Case {
        std::size_t before;
        std::size_t withdrawn;
        std::size_t after;
        std::size_t pieces[5];  // resident in each range at the end
    };
    const Case cases[] = {
        // The first range, which had its turn: the others still to have
        // theirs come first, then the second range again.
        {2, 0, 4, {1, 2, 1, 1, 1}},
        // A range whose turn had not come: skipped, the others as before.
        {2, 3, 3, {2, 1, 1, 0, 1}},
        // The last range, before any turn.
        {0, 4, 5, {2, 1, 1, 1, 0}},
        // The range that had the last turn.
        {4, 3, 2, {2, 1, 1, 1, 1}},
        // Between rounds: the next round starts from the first again.
        {5, 2, 4, {2, 2, 1, 2, 2}},
        // The range with the next turn.
        {1, 1, 4, {2, 0, 1, 1, 1}},
    };
    const std::size_t range_pages = 3 * kPiecePages;
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<Mapping>> memory;
        PageWarmer warmer;
        std::vector<PageWarmer::Range> ranges;
        for (int i = 0; i < 5; ++i) {
            memory.push_back(std::make_unique<Mapping>(range_pages));
            ranges.push_back(warmer.add(memory.back()->data(), memory.back()->bytes()));
        }
        const std::size_t piece = kPiecePages * kPage;
        for (std::size_t i = 0; i < c.before; ++i) warmer.warm(piece);
        warmer.withdraw(ranges[c.withdrawn]);
        for (std::size_t i = 0; i < c.after; ++i) warmer.warm(piece);
        for (std::size_t i = 0; i < 5; ++i) {
            const std::vector<bool> flags = memory[i]->resident();
            const std::size_t want = c.pieces[i] * kPiecePages;
            bool front = true;  // the resident pages are the first `want`
            for (std::size_t p = 0; p < flags.size(); ++p) front = front && flags[p] == (p < want);
            if (!front)
                report("turns: " + std::to_string(c.before) + " pieces, range " +
                       std::to_string(c.withdrawn) + " withdrawn, " + std::to_string(c.after) +
                       " pieces: range " + std::to_string(i) + " holds " +
                       std::to_string(count_resident(flags)) + " pages, not its first " +
                       std::to_string(want));
        }
        for (std::size_t i = 0; i < 5; ++i)
            if (i != c.withdrawn) warmer.withdraw(ranges[i]);
    }
}

// 3: two ranges of one mapping, side by side, sharing page 4: the first from
// inside page 1 to inside page 4, the second from there to inside page 8.
// Either is withdrawn before any warming; the other is then warmed whole. A
// third range, in another mapping, is asked for after the withdrawal (it may
// be given the withdrawn handle) and warmed whole too.
void check_neighbours(bool supported) {
    for (const bool withdraw_first : {true, false}) {
        const std::string which = withdraw_first ? "the first" : "the second";
        const Mapping memory(10);
        const Mapping later(4);
        PageWarmer warmer;
        unsigned char* const shared = memory.page(4) + kPage / 2;
        const PageWarmer::Range first = warmer.add(memory.page(1) + 8, shared - (memory.page(1) + 8));
        const PageWarmer::Range second = warmer.add(shared, memory.page(8) + 8 - shared);
        warmer.withdraw(withdraw_first ? first : second);
        const std::size_t kept_pages = withdraw_first ? 5 : 4;
        if (supported && warmer.pending() != kept_pages * kPage)
            report("neighbours, " + which + " withdrawn: pending() counts " +
                   std::to_string(warmer.pending() / kPage) + " pages");
        const PageWarmer::Range third = warmer.add(later.page(1), 2 * kPage);
        if (supported && (third == PageWarmer::kNoRange || third == (withdraw_first ? second : first)))
            report("neighbours: the range asked for after the withdrawal was given a handle in use");
        while (warmer.warm(1 << 20) != 0) {
        }
        if (warmer.pending() != 0) report("neighbours: ranges left pending after warming them all");
        if (supported) {
            const std::vector<bool> now = memory.resident();
            for (std::size_t i = 0; i < now.size(); ++i) {
                const bool kept = withdraw_first ? i >= 4 && i < 9 : i >= 1 && i < 5;
                if (now[i] != kept)
                    report("neighbours, " + which + " withdrawn: page " + std::to_string(i) +
                           (kept ? " of the range kept is not resident" : " was faulted in"));
            }
            const std::vector<bool> now_later = later.resident();
            for (std::size_t i = 0; i < now_later.size(); ++i)
                if (now_later[i] != (i >= 1 && i < 3))
                    report("neighbours: page " + std::to_string(i) +
                           " of the range asked for after the withdrawal is not as expected");
        }
        warmer.withdraw(withdraw_first ? second : first);
        warmer.withdraw(third);
    }
}

// 4.
void check_filling_while_warming() {
    const std::size_t pages = 2048;  // 8 MiB of 4 KiB pages
    const Mapping memory(pages);
    PageWarmer warmer;
    const PageWarmer::Range range = warmer.add(memory.data(), memory.bytes());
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
    warmer.withdraw(range);
    for (std::size_t i = 0; i < count; ++i) {
        if (words[i] != i * 0x9e3779b97f4a7c15ULL + 1) {
            report("a word written while the memory was warmed changed: word " + std::to_string(i));
            break;
        }
    }
}

// 5: a range withdrawn while a helper warms it, over and over: the helper
// works on the two ranges in turn, a piece at a time, so a withdrawal often
// comes while a piece of it is under way. After each withdrawal its pages are
// dropped, and once the helper has stopped none of them may be resident.
void check_withdrawal(bool supported) {
    const std::size_t pages = 4096;
    const Mapping kept(pages);
    const Mapping withdrawn(pages);
    const std::size_t asked = 2 * pages * kPage;
    for (int round = 0; round < 40; ++round) {
        PageWarmer warmer;
        const PageWarmer::Range kept_range = warmer.add(kept.data(), kept.bytes());
        const PageWarmer::Range withdrawn_range = warmer.add(withdrawn.data(), withdrawn.bytes());
        std::atomic<bool> stop{false};
        std::thread helper([&] {
            while (!stop.load()) warmer.warm(64 << 10);
        });
        // Wait until the helper is a varying number of pieces in.
        const std::size_t pieces_in = 1 + static_cast<std::size_t>(round) * 3;
        while (warmer.pending() + pieces_in * (64 << 10) > asked) std::this_thread::yield();
        warmer.withdraw(withdrawn_range);
        withdrawn.drop();
        while (warmer.pending() != 0) std::this_thread::yield();
        stop.store(true);
        helper.join();
        warmer.withdraw(kept_range);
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

// 6: range i asks for most of pages 3i and 3i + 1 (from inside the first to
// inside the second); page 3i + 2 is never asked for. A range of two pages is
// warmed by one piece, or two when a budget ends inside it.
void check_many_ranges(bool supported) {
    using Clock = std::chrono::steady_clock;
    const std::size_t count = 200000;
    const Mapping memory(3 * count);
    PageWarmer warmer;
    std::vector<PageWarmer::Range> ranges(count);
    std::vector<bool> live(count, true);
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) ranges[i] = warmer.add(memory.page(3 * i) + 64, 2 * kPage - 128);
    const Clock::time_point added = Clock::now();
    // Warmed a little: a few thousand ranges, the last budget ending inside one.
    const std::size_t first = warmer.warm(2 * kPage * 3000 + kPage);

    // Residency as it must be, and pending() as the pages of the ranges kept
    // that are not resident. Goes through every page: a few times only.
    const auto check_residency = [&](const std::string& when) {
        const std::vector<bool> now = memory.resident();
        std::size_t absent = 0;
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t p = 3 * i; p < 3 * i + 2; ++p) {
                if (!live[i] && now[p]) {
                    report(when + ": a page of withdrawn range " + std::to_string(i) + " is resident");
                    return;
                }
                absent += live[i] && !now[p] ? 1 : 0;
            }
            if (now[3 * i + 2]) {
                report(when + ": page " + std::to_string(3 * i + 2) + ", never asked for, is resident");
                return;
            }
        }
        if (supported && warmer.pending() != absent * kPage)
            report(when + ": pending() counts " + std::to_string(warmer.pending() / kPage) + " pages, not " +
                   std::to_string(absent));
    };
    check_residency("after the first warm");
    if (supported && (first != 6001 * kPage || count_resident(memory.resident()) != 6001))
        report("many ranges: the first warm faulted in " + std::to_string(first / kPage) + " pages, " +
               std::to_string(count_resident(memory.resident())) + " resident, not 6001");

    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::mt19937_64 random(12345);
    std::shuffle(order.begin(), order.end(), random);
    // A withdrawn range's pages are dropped at once: should it be faulted in
    // later, they would be resident at the next check.
    const auto withdraw = [&](std::size_t i) {
        warmer.withdraw(ranges[i]);
        live[i] = false;
        memory.drop(3 * i, 2);
    };
    // The first half withdrawn on this thread, warming a little between
    // withdrawals.
    const std::size_t half = count / 2;
    for (std::size_t n = 0; n < half; ++n) {
        withdraw(order[n]);
        if (n % 32 == 0) warmer.warm(3 * kPage);
        if ((n + 1) % (half / 4) == 0) check_residency(std::to_string(n + 1) + " withdrawn");
    }
    const Clock::time_point first_half = Clock::now();
    // The other half while two helpers warm, a page for every eight
    // withdrawals (so that little memory is faulted in at a time).
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> withdrawals{0};
    std::atomic<std::size_t> warmed{0};
    std::vector<std::thread> helpers;
    for (int h = 0; h < 2; ++h)
        helpers.emplace_back([&] {
            while (!stop.load()) {
                if (warmed.load() / kPage <= withdrawals.load() / 8)
                    warmed += warmer.warm(2 * kPage);
                else
                    std::this_thread::yield();
            }
        });
    for (std::size_t n = half; n < count; ++n) {
        withdraw(order[n]);
        ++withdrawals;
    }
    stop.store(true);
    for (std::thread& helper : helpers) helper.join();
    const Clock::time_point second_half = Clock::now();
    check_residency("all withdrawn");
    if (warmer.pending() != 0) report("many ranges: pending() is not 0 with every range withdrawn");
    // Handles come back: as many ranges again fit in the entries kept.
    std::vector<PageWarmer::Range> again(count);
    for (std::size_t i = 0; i < count; ++i) again[i] = warmer.add(memory.page(3 * i) + 64, 2 * kPage - 128);
    std::sort(again.begin(), again.end());
    if (supported && (std::adjacent_find(again.begin(), again.end()) != again.end() || again.back() >= count))
        report("many ranges: handles given out again are not those withdrawn, each once");
    for (const PageWarmer::Range range : again) warmer.withdraw(range);

    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(d).count();
    };
    std::printf(
        "%zu ranges: added in %.1f ms; warmed a little and half withdrawn in random order in %.1f ms, "
        "the other half while helpers warm in %.1f ms\n",
        count, ms(added - start), ms(first_half - added), ms(second_half - first_half));
}

}  // namespace

// Asked once per program; said once, since a system without warming checks less.
bool supported() {
    static const bool answer = [] {
        const bool warms = warming_supported();
        if (!warms) std::printf("warming does nothing on this system\n");
        return warms;
    }();
    return answer;
}

TEST_CASE("the pages asked for and no byte changed") { check_pages_and_bytes(supported()); }
TEST_CASE("turns survive withdrawals") { check_turns(supported()); }
TEST_CASE("ranges sharing a page kept apart") { check_neighbours(supported()); }
TEST_CASE("filling while warming keeps every byte") { check_filling_while_warming(); }
TEST_CASE("a withdrawn range stays out") { check_withdrawal(supported()); }
TEST_CASE("many ranges") { check_many_ranges(supported()); }
