// ArenaPool against a source of fresh private mappings that records every
// arena it gives, which thread asked for it, and every free:
//
//   1. Outside a load, and for any other size during one, every request goes
//      to the source and every free back to it.
//   2. Nothing is taken before the load's first arena-sized request; then the
//      values parsed and not yet made decide what is taken (whole arenas),
//      each arena handed out was taken by a warming thread, its whole pieces
//      resident and the partial ones at its ends not, and what is left goes
//      back when the load ends.
//   3. The stock bounds what is taken for a pipe, the input's size for a file.
//   4. A nested or concurrent load warms nothing; a load's end does nothing
//      to a later load.
//   5. A refusing source is no error: the taking stops, requests pass on.
//   6. alloc and the load's calls never wait for a thread that is inside the
//      source; an arena taken for a load that ended meanwhile goes back.
//   7. A forked child forgets the stock and the load, and warms its own.
//   8. With threads of their own warming, the workers only count, and the
//      warming threads take what the values want, and end with the load.
//   9. Warming threads, the interpreter's requests and frees, and loads that
//      begin and end, all at once (for ThreadSanitizer): every arena goes
//      back to the source with its size, and each handed out was warmed.
//
//   arena_pool_check [--rounds N] [doctest options: -tc="a forked*"]
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "check_support.h"
#include "native_check.h"
#include "table/engine/warming/arena_pool.h"

namespace varnel {

// The pool's bookkeeping as the checks read it.
struct ArenaPoolInspection {
    struct Counts {
        std::size_t ready;     // faulted in, to be handed out
        std::size_t warming;   // taken and being faulted in
        std::uint64_t taken;   // from the source in this load
        std::uint64_t served;  // handed out in this load
        bool warming_load;     // a load is warming
    };
    static Counts counts(const ArenaPool& pool) {
        const std::lock_guard<std::mutex> lock(pool.mutex_);
        return Counts{pool.ready_count_, pool.in_flight_, pool.taken_, pool.served_,
                      pool.warming_load_.load(std::memory_order_relaxed)};
    }
};

}  // namespace varnel

namespace {

using PoolCounts = varnel::ArenaPoolInspection::Counts;
PoolCounts pool_counts(const varnel::ArenaPool& pool) { return varnel::ArenaPoolInspection::counts(pool); }

}  // namespace

namespace {

using varnel::ArenaPool;
using varnel_check::report;

void expect(bool holds, const std::string& what) {
    if (!holds) report(what);
}

constexpr std::size_t kArena = std::size_t{256} << 10;
constexpr std::size_t kValuesPerArena = 1000;
const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// The interpreter's pieces of an arena, aligned to their size.
constexpr std::size_t kPiece = std::size_t{16} << 10;

// Whether every page of [first, end) is resident (`resident` true) or none is.
bool pages_are(bool resident, std::uintptr_t first, std::uintptr_t end) {
    if (first >= end) return true;
    std::vector<unsigned char> pages((end - first) / kPage);
    if (mincore(reinterpret_cast<void*>(first), end - first, pages.data()) != 0) return false;
    return std::all_of(pages.begin(), pages.end(),
                       [resident](unsigned char page) { return ((page & 1) != 0) == resident; });
}

// Whether the whole pieces of `arena` are resident and the partial ones at
// its ends are not (the source gives arenas a page off the pieces' alignment).
bool warmed(void* arena) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(arena);
    const std::uintptr_t first = (start + kPiece - 1) & ~(kPiece - 1);
    const std::uintptr_t end = (start + kArena) & ~(kPiece - 1);
    return first != start && pages_are(true, first, end) && pages_are(false, start, first) &&
           pages_are(false, end, start + kArena);
}

// Fresh mappings, every one recorded with its size and the thread that asked.
class Source {
public:
    static void* alloc(void* self, std::size_t bytes) { return static_cast<Source*>(self)->take(bytes); }
    static void free(void* self, void* arena, std::size_t bytes) {
        static_cast<Source*>(self)->give(arena, bytes);
    }
    varnel::ArenaSource source() { return varnel::ArenaSource{this, &Source::alloc, &Source::free}; }

    void* take(std::size_t bytes) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (std::this_thread::get_id() != owner_) {
                ++held_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !hold_; });
                --held_;
            }
            if (refuse_after_ == 0) return nullptr;
            --refuse_after_;
        }
        // A page off the alignment of the interpreter's pieces, as mmap may give.
        void* base =
            mmap(nullptr, bytes + kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return nullptr;
        const std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(base) + kPiece - 1) & ~(kPiece - 1);
        void* arena = reinterpret_cast<void*>(aligned + kPage);
        const std::lock_guard<std::mutex> lock(mutex_);
        live_[arena] = Given{bytes, std::this_thread::get_id() != owner_, base};
        return arena;
    }
    void give(void* arena, std::size_t bytes) {
        void* base = nullptr;
        std::size_t mapped = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto found = live_.find(arena);
            if (found == live_.end()) {
                report("a free of memory the source never gave");
                return;
            }
            if (found->second.bytes != bytes) report("a free with another size than was taken");
            base = found->second.base;
            mapped = found->second.bytes + kPiece;
            live_.erase(found);
        }
        munmap(base, mapped);
    }
    // Whether `arena` was taken ahead by a warming thread (not by the owner).
    bool taken_ahead(void* arena) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = live_.find(arena);
        return found != live_.end() && found->second.ahead;
    }
    std::size_t live() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return live_.size();
    }
    void refuse_after(std::size_t arenas) {
        const std::lock_guard<std::mutex> lock(mutex_);
        refuse_after_ = arenas;
    }
    // While held, requests of other threads than the owner wait inside take.
    void hold(bool on) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            hold_ = on;
        }
        changed_.notify_all();
    }
    void wait_until_held(std::size_t threads) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return held_ >= threads; });
    }

private:
    struct Given {
        std::size_t bytes;
        bool ahead;
        void* base;  // of the mapping
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<void*, Given> live_;
    std::thread::id owner_ = std::this_thread::get_id();
    std::size_t refuse_after_ = SIZE_MAX;
    std::size_t held_ = 0;
    bool hold_ = false;
};

// Pools live as long as the process: each case makes its own.
ArenaPool& new_pool(Source& source) {
    return *new ArenaPool(source.source(), kArena, kValuesPerArena, kPiece);
}

// Runs values_parsed on a thread of its own, as a worker would.
void parse_on_worker(ArenaPool& pool, std::size_t values) {
    std::thread([&pool, values] { pool.values_parsed(values); }).join();
}

void passes_through() {
    Source source;
    ArenaPool& pool = new_pool(source);
    void* arena = pool.alloc(kArena);
    expect(arena != nullptr && source.live() == 1 && !source.taken_ahead(arena),
           "outside a load: from the source");
    pool.free(arena, kArena);
    expect(source.live() == 0, "outside a load: a free goes back to the source");
    const std::uint64_t ticket = pool.begin_load(0);
    void* other = pool.alloc(kArena / 2);
    parse_on_worker(pool, 50 * kValuesPerArena);
    expect(pool_counts(pool).taken == 0, "a request of another size arms nothing");
    pool.free(other, kArena / 2);
    pool.end_load(ticket);
    expect(source.live() == 0, "a load that never armed leaves nothing taken");
}

void follows_the_values() {
    Source source;
    ArenaPool& pool = new_pool(source);
    const std::uint64_t ticket = pool.begin_load(0);
    parse_on_worker(pool, 10 * kValuesPerArena);
    expect(source.live() == 0, "nothing taken before the first arena request");
    void* first = pool.alloc(kArena);  // arms the pool: from the source itself
    expect(!source.taken_ahead(first), "the first arena request of a load goes to the source");
    parse_on_worker(pool, 3 * kValuesPerArena + kValuesPerArena / 2);
    // 13.5 arenas of values to be made, the first in the arena just given.
    const std::size_t wanted = 12;
    PoolCounts counts = pool_counts(pool);
    expect(
        counts.ready == wanted && counts.taken == wanted,
        "taken: the whole arenas of the values parsed and not made (" + std::to_string(counts.ready) + ")");
    // The interpreter fills an arena, then asks for the next.
    std::vector<void*> served{first};
    for (std::size_t i = 0; i < wanted; ++i) {
        pool.values_made(kValuesPerArena);
        void* arena = pool.alloc(kArena);
        expect(source.taken_ahead(arena) && warmed(arena), "served: taken ahead, its whole pieces resident");
        served.push_back(arena);
    }
    parse_on_worker(pool, 0);
    expect(pool_counts(pool).taken == wanted, "the last arena's values in the arena last given: none taken");
    pool.values_made(kValuesPerArena);
    void* beyond = pool.alloc(kArena);
    expect(!source.taken_ahead(beyond), "with nothing ready the source answers");
    served.push_back(beyond);
    parse_on_worker(pool, 2 * kValuesPerArena);
    expect(pool_counts(pool).taken == wanted + 1, "2.5 arenas of values to be made: one more taken");
    pool.end_load(ticket);
    expect(source.live() == served.size(), "what is left goes back at the end of the load");
    for (void* arena : served) pool.free(arena, kArena);
    expect(source.live() == 0, "every arena back at the source");
}

void bounded() {
    Source source;
    ArenaPool& pool = new_pool(source);
    std::uint64_t ticket = pool.begin_load(0);
    pool.free(pool.alloc(kArena), kArena);
    parse_on_worker(pool, 1000 * kValuesPerArena);
    expect(pool_counts(pool).taken == ArenaPool::kMostStockArenas, "a pipe: the stock bounds what is taken");
    pool.end_load(ticket);
    ticket = pool.begin_load(5 * kValuesPerArena);  // at most a value a byte
    pool.free(pool.alloc(kArena), kArena);
    parse_on_worker(pool, 1000 * kValuesPerArena);
    expect(pool_counts(pool).taken <= 5 + 1, "a file: its size bounds what is taken");
    pool.end_load(ticket);
    expect(source.live() == 0, "bounded loads give everything back");
}

void one_load_at_a_time() {
    Source source;
    ArenaPool& pool = new_pool(source);
    const std::uint64_t outer = pool.begin_load(0);
    expect(outer != 0 && pool.begin_load(0) == 0, "a nested or concurrent load warms nothing");
    pool.end_load(outer);
    const std::uint64_t later = pool.begin_load(0);
    pool.free(pool.alloc(kArena), kArena);
    parse_on_worker(pool, 3 * kValuesPerArena);
    const std::size_t ready = pool_counts(pool).ready;
    pool.end_load(outer);  // late: the load it names is over
    expect(later != 0 && pool_counts(pool).warming_load && pool_counts(pool).ready == ready && ready != 0,
           "the end of an earlier load leaves a later one warming");
    pool.end_load(later);
    expect(source.live() == 0, "one load at a time: everything back");
}

void refused() {
    Source source;
    ArenaPool& pool = new_pool(source);
    const std::uint64_t ticket = pool.begin_load(0);
    pool.free(pool.alloc(kArena), kArena);
    source.refuse_after(2);
    parse_on_worker(pool, 20 * kValuesPerArena);
    expect(pool_counts(pool).ready == 2, "a refusal stops the taking, keeping what was taken");
    parse_on_worker(pool, 20 * kValuesPerArena);
    expect(pool_counts(pool).taken == 3, "a refused load takes no more");
    void* served[2] = {pool.alloc(kArena), pool.alloc(kArena)};
    expect(served[0] != nullptr && served[1] != nullptr, "what was taken is still served");
    expect(pool.alloc(kArena) == nullptr, "then the source's refusal is the answer");
    pool.end_load(ticket);
    for (void* arena : served) pool.free(arena, kArena);
    expect(source.live() == 0, "a refused load gives everything back");
}

void never_waits() {
    Source source;
    ArenaPool& pool = new_pool(source);
    const std::uint64_t ticket = pool.begin_load(0);
    pool.free(pool.alloc(kArena), kArena);
    source.hold(true);
    std::thread worker([&pool] { pool.values_parsed(3 * kValuesPerArena); });
    source.wait_until_held(1);
    // The worker is inside the source; nothing here may wait for it.
    void* arena = pool.alloc(kArena);
    expect(arena != nullptr && !source.taken_ahead(arena), "alloc does not wait for an arena being taken");
    expect(pool_counts(pool).warming == 1, "the arena being taken is counted, not ready");
    pool.end_load(ticket);
    const std::uint64_t next = pool.begin_load(0);
    source.hold(false);
    worker.join();
    expect(pool_counts(pool).ready == 0, "an arena taken for a load that ended is not served to the next");
    pool.end_load(next);
    pool.free(arena, kArena);
    expect(source.live() == 0, "an arena taken for a load that ended goes back");
}

void forked() {
    Source source;
    ArenaPool& pool = new_pool(source);
    const std::uint64_t ticket = pool.begin_load(0);
    pool.free(pool.alloc(kArena), kArena);
    parse_on_worker(pool, 4 * kValuesPerArena);
    const std::size_t ready = pool_counts(pool).ready;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        int faults = 0;
        const PoolCounts counts = pool_counts(pool);
        faults += counts.ready != 0 || counts.warming != 0 || counts.warming_load;
        void* arena = pool.alloc(kArena);
        faults += source.taken_ahead(arena);  // the source's record is the parent's copy
        pool.end_load(ticket);
        faults += pool_counts(pool).ready != 0;
        const std::uint64_t own = pool.begin_load(0);
        pool.free(pool.alloc(kArena), kArena);
        pool.values_parsed(3 * kValuesPerArena);  // no thread of its own: a child may not start one
        faults += own == 0 || pool_counts(pool).ready == 0;
        pool.end_load(own);
        _exit(faults);
    }
    int status = 0;
    waitpid(child, &status, 0);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0,
           "a forked child forgets the stock and warms its own");
    expect(pool_counts(pool).ready == ready, "the parent keeps its stock across a fork");
    pool.end_load(ticket);
    expect(source.live() == 0, "fork: the parent gives everything back");
}

void dedicated_warmers() {
    Source source;
    ArenaPool& pool = new_pool(source);
    const std::uint64_t ticket = pool.begin_load(0, false);
    pool.free(pool.alloc(kArena), kArena);
    parse_on_worker(pool, 10 * kValuesPerArena);
    expect(pool_counts(pool).taken == 0, "workers only count when threads of their own warm");
    {
        const varnel::ArenaWarmers warmers(pool, 2);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pool_counts(pool).ready < 9 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const PoolCounts counts = pool_counts(pool);
    expect(counts.ready == 9 && counts.warming == 0,
           "the warming threads take what the values want, then end");
    pool.end_load(ticket);
    expect(source.live() == 0, "warming threads: everything back");
}

void all_at_once(long rounds) {
    Source source;
    ArenaPool& pool = new_pool(source);
    varnel_check::Rng rng(29);
    std::size_t handed_out = 0;
    for (long round = 0; round < rounds; ++round) {
        const bool own_threads = rng.chance(30);
        const std::uint64_t ticket =
            pool.begin_load(rng.chance(30) ? 0 : 200 * kValuesPerArena, !own_threads);
        std::optional<varnel::ArenaWarmers> warmers;
        if (own_threads) warmers.emplace(pool, 2);
        std::atomic<bool> done{false};
        std::vector<std::thread> workers;
        for (int i = 0; i < 3; ++i)
            workers.emplace_back([&pool, &done, i] {
                varnel_check::Rng mine(static_cast<std::uint64_t>(i) + 1);
                while (!done.load(std::memory_order_relaxed)) pool.values_parsed(mine.below(kValuesPerArena));
            });
        std::vector<std::pair<void*, std::size_t>> held;
        for (int request = 0; request < 60; ++request) {
            const bool arena_sized = rng.chance(90);
            const std::size_t bytes = arena_sized ? kArena : 16384;
            pool.values_made(rng.below(kValuesPerArena));
            void* memory = pool.alloc(bytes);
            if (memory == nullptr) continue;
            if (arena_sized && source.taken_ahead(memory)) {
                ++handed_out;
                if (!warmed(memory)) report("an arena handed out before it was faulted in");
            }
            // The interpreter writes its own headers at once.
            static_cast<unsigned char*>(memory)[0] = 1;
            static_cast<unsigned char*>(memory)[bytes - 1] = 1;
            if (rng.chance(50))
                pool.free(memory, bytes);
            else
                held.emplace_back(memory, bytes);
            if (rng.chance(10)) std::this_thread::yield();
        }
        // Some loads end while the workers still warm, which only a native
        // driver does (a load joins its workers first).
        if (rng.chance(50)) pool.end_load(ticket);
        done = true;
        for (std::thread& worker : workers) worker.join();
        warmers.reset();
        pool.end_load(ticket);
        for (const auto& [memory, bytes] : held) pool.free(memory, bytes);
    }
    expect(source.live() == 0, "all at once: every arena back at the source");
    expect(handed_out != 0, "all at once: some arenas were handed out warm");
    std::printf("all at once: %ld loads, %zu arenas handed out warm\n", rounds, handed_out);
}

}  // namespace

TEST_CASE("outside a load requests pass through") { passes_through(); }
TEST_CASE("what is taken follows the values") { follows_the_values(); }
TEST_CASE("the stock or the input bounds what is taken") { bounded(); }
TEST_CASE("one load at a time") { one_load_at_a_time(); }
TEST_CASE("a refusing source is no error") { refused(); }
TEST_CASE("never waits for a thread inside the source") { never_waits(); }
TEST_CASE("a forked child forgets the pool") { forked(); }
TEST_CASE("threads that only warm") { dedicated_warmers(); }
TEST_CASE("everything at once") { all_at_once(varnel_check::option("--rounds", 200)); }
