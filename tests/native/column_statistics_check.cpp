// Differential check of summarize_columns, which sums several columns side by
// side, against summarize_column, which takes one column a value at a time:
// every field of every summary must have the same bits, whether the groups
// run on the calling thread alone or are shared out with workers.
//
// Generated tables of 1 to 13 columns (so groups of every width; 1 to 40 on
// several threads, so every split between them), of equal,
// nearly equal and unrelated lengths (so columns run out at every point of a
// group's pass, and empty ones), whose columns mix ordinary values, missing
// values and NaNs of other signs and payloads, zeros of both signs, infinities,
// the largest and the smallest doubles, subnormals and arbitrary bit patterns,
// in proportions that vary from column to column (a column of zeros and NaNs
// alone shows whether a missing value turns -0.0 into +0.0; a column without
// infinities keeps its sums finite so that their last bits count).
//
// Everything derives from one seed, so a failure reproduces with the same
// arguments.
//
// Then the stops of a call on several threads: asked on the calling thread
// only, each one's exception leaving the call once its workers are joined;
// and threads the system refuses.
//
//   column_statistics_check [--seed N] [--tables N] [--threaded-tables N] [doctest options]
#include <sys/resource.h>

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "analytics/engine/column_statistics.h"
#include "check_support.h"
#include "native_check.h"

namespace {

using varnel::Column;
using varnel::ColumnSummary;
using varnel::StopCheck;
using varnel_check::bits_of;
using varnel_check::from_bits;
using varnel_check::Rng;

using varnel_check::report;

enum Kind { kOrdinary, kMissing, kOtherNan, kZero, kInfinity, kExtreme, kSubnormal, kAnyBits, kKinds };

// How often each kind of value stands in one column.
struct Mix {
    std::uint64_t weight[kKinds];
    std::uint64_t total;
};

Mix random_mix(Rng& rng) {
    Mix mix{};
    switch (rng.below(5)) {
        case 0:  // plain data with a few gaps
            mix.weight[kOrdinary] = 1000;
            mix.weight[kMissing] = rng.below(20);
            break;
        case 1:  // signed zeros and gaps only
            mix.weight[kZero] = 1 + rng.below(10);
            mix.weight[kMissing] = rng.below(10);
            mix.weight[kOtherNan] = rng.below(3);
            break;
        case 2:  // finite extremes: huge sums, tiny sums, lost last bits
            mix.weight[kOrdinary] = rng.below(10);
            mix.weight[kExtreme] = 1 + rng.below(10);
            mix.weight[kSubnormal] = 1 + rng.below(10);
            mix.weight[kZero] = rng.below(5);
            mix.weight[kMissing] = rng.below(5);
            break;
        default:  // a bit of everything
            for (std::uint64_t& weight : mix.weight) weight = rng.below(10);
            mix.weight[kInfinity] = rng.below(2);
            break;
    }
    for (const std::uint64_t weight : mix.weight) mix.total += weight;
    if (mix.total == 0) {
        mix.weight[kOrdinary] = 1;
        mix.total = 1;
    }
    return mix;
}

double random_value(Rng& rng, const Mix& mix) {
    std::uint64_t pick = rng.below(mix.total);
    int kind = 0;
    while (pick >= mix.weight[kind]) pick -= mix.weight[kind++];
    const bool negative = (rng.next() & 1) != 0;
    const double sign = negative ? -1.0 : 1.0;
    switch (kind) {
        case kOrdinary:
            // Values like the ones a CSV holds, some repeated exactly.
            if (rng.below(8) == 0) return sign * static_cast<double>(rng.below(4));
            return sign * std::ldexp(rng.unit(), static_cast<int>(rng.below(40)) - 10);
        case kMissing: return varnel::missing_value();
        case kOtherNan:  // any sign, quiet or signalling, any payload
            return from_bits((negative ? 0xfff0000000000000ULL : 0x7ff0000000000000ULL) |
                             (1 + rng.below(0x000fffffffffffffULL)));
        case kZero: return negative ? -0.0 : 0.0;
        case kInfinity: return sign * std::numeric_limits<double>::infinity();
        case kExtreme: {
            const double extremes[] = {DBL_MAX, std::nextafter(DBL_MAX, 0.0), DBL_MAX / 3, 1e300,
                                       DBL_MIN, std::ldexp(1.0, 1000),        DBL_EPSILON, 1.0 + DBL_EPSILON};
            return sign * extremes[rng.below(sizeof extremes / sizeof extremes[0])];
        }
        case kSubnormal: return sign * from_bits(1 + rng.below(0x000fffffffffffffULL));
        default: return from_bits(rng.next());
    }
}

std::size_t random_length(Rng& rng, std::size_t common, std::size_t largest) {
    switch (rng.below(6)) {
        case 0:
        case 1:
        case 2: return common;
        case 3:  // a few rows short of or past the others
            return rng.below(2) == 0 ? common - std::min(common, rng.below(8)) : common + rng.below(8);
        case 4: return rng.below(4);  // empty, or nearly
        default: return rng.below(largest + 1);
    }
}

bool same(const ColumnSummary& a, const ColumnSummary& b) {
    return a.count == b.count && bits_of(a.mean) == bits_of(b.mean) && bits_of(a.std) == bits_of(b.std) &&
           bits_of(a.min) == bits_of(b.min) && bits_of(a.max) == bits_of(b.max);
}

std::string show(const ColumnSummary& s) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "count %" PRIu64 " mean %016" PRIx64 " std %016" PRIx64 " min %016" PRIx64
                  " max %016" PRIx64,
                  s.count, bits_of(s.mean), bits_of(s.std), bits_of(s.min), bits_of(s.max));
    return text;
}

// A generated table of 1 to `widest` columns, each up to `largest` values.
std::vector<Column> random_table(Rng& rng, std::size_t widest, std::size_t largest) {
    const std::size_t width = 1 + rng.below(widest);
    const std::size_t common = rng.below(largest + 1);
    std::vector<Column> columns(width);
    for (Column& column : columns) {
        const Mix mix = random_mix(rng);
        column.resize(random_length(rng, common, largest));
        for (double& value : column) value = random_value(rng, mix);
    }
    return columns;
}

std::vector<const Column*> pointers_to(const std::vector<Column>& columns) {
    std::vector<const Column*> pointers;
    for (const Column& column : columns) pointers.push_back(&column);
    return pointers;
}

// Reports every summary of `together` that differs from summarize_column's.
void compare(const std::vector<Column>& columns, const std::vector<ColumnSummary>& together,
             const std::string& what) {
    if (together.size() != columns.size()) {
        report(what + ": " + std::to_string(together.size()) + " summaries for " +
               std::to_string(columns.size()) + " columns");
        return;
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const ColumnSummary alone = varnel::summarize_column(columns[k]);
        if (same(alone, together[k])) continue;
        report(what + " column " + std::to_string(k) + " of " + std::to_string(columns.size()) + " (" +
               std::to_string(columns[k].size()) + " values)\n  alone    " + show(alone) + "\n  together " +
               show(together[k]));
    }
}

// Stops the call at its `stop_at`-th check (from 0), if it comes; notes
// whether every check came on the thread that made it.
class StopAt final : public StopCheck {
public:
    struct Stopped {};

    explicit StopAt(std::uint64_t stop_at) : stop_at_(stop_at) {}
    void check() override {
        if (std::this_thread::get_id() != owner_) elsewhere_ = true;
        if (checks_++ == stop_at_) throw Stopped{};
    }
    std::uint64_t checks() const { return checks_; }
    bool elsewhere() const { return elsewhere_; }

private:
    const std::thread::id owner_ = std::this_thread::get_id();
    const std::uint64_t stop_at_;
    std::uint64_t checks_ = 0;
    bool elsewhere_ = false;  // read only after the call: its workers are joined by then
};

// Up to 40 columns of up to 20,000 values of every kind, some long enough
// that the groups of different threads run at the same time.
std::vector<Column> stop_table(std::uint64_t seed) {
    Rng rng(seed);
    std::vector<Column> columns(13 + rng.below(28));
    for (Column& column : columns) {
        const Mix mix = random_mix(rng);
        column.resize(rng.below(4) == 0 ? rng.below(100) : 20000 - rng.below(100));
        for (double& value : column) value = random_value(rng, mix);
    }
    return columns;
}

// Every table on 1 to 8 threads.
void check_on_threads(std::uint64_t seed, std::uint64_t tables) {
    Rng rng(seed);
    for (std::uint64_t table = 0; table < tables; ++table) {
        const std::vector<Column> columns = random_table(rng, 40, table % 20 == 19 ? 50000 : 70);
        const std::vector<const Column*> pointers = pointers_to(columns);
        for (unsigned threads = 1; threads <= 8; ++threads) {
            compare(columns, varnel::summarize_columns_on(pointers, threads),
                    "table " + std::to_string(table) + " on " + std::to_string(threads) + " threads");
        }
    }
}

// A call on `threads` threads stopped at each of its checks in turn, until a
// call makes fewer checks than that and ends with every summary in place.
// Returns how many calls were stopped.
std::uint64_t check_stops(const std::vector<Column>& original, unsigned threads) {
    for (std::uint64_t stop_at = 0;; ++stop_at) {
        std::vector<Column> columns = original;
        StopAt stops(stop_at);
        bool stopped = false;
        std::vector<ColumnSummary> summaries;
        try {
            summaries = varnel::summarize_columns_on(pointers_to(columns), threads, &stops);
        } catch (const StopAt::Stopped&) {
            stopped = true;
        }
        CHECK_FALSE(stops.elsewhere());
        if (!stopped) {
            compare(columns, summaries, "after " + std::to_string(stop_at) + " checks");
            return stop_at;
        }
        CHECK(stops.checks() == stop_at + 1);
        // Freed at once: a worker still reading them would show under the
        // sanitizers.
        columns.clear();
        columns.shrink_to_fit();
    }
}

// The address space this process holds (VmSize).
std::uint64_t address_space_used() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// A call on 8 threads with `room_mib` MiB of address space to spare: from no
// room for a thread's stack to room for some threads and not others.
void check_refused_threads(const std::vector<Column>& columns, std::uint64_t room_mib) {
    const std::vector<const Column*> pointers = pointers_to(columns);
    const std::uint64_t used = address_space_used();
    REQUIRE(used > 0);
    rlimit before{};
    REQUIRE(getrlimit(RLIMIT_AS, &before) == 0);
    rlimit limited = before;
    limited.rlim_cur = used + (room_mib << 20);
    REQUIRE(setrlimit(RLIMIT_AS, &limited) == 0);
    std::vector<ColumnSummary> summaries;
    bool short_of_memory = false;
    try {
        summaries = varnel::summarize_columns_on(pointers, 8);
    } catch (const std::bad_alloc&) {
        short_of_memory = true;
    }
    REQUIRE(setrlimit(RLIMIT_AS, &before) == 0);
    CHECK_FALSE(short_of_memory);
    if (!short_of_memory) compare(columns, summaries, "with " + std::to_string(room_mib) + " MiB to spare");
}

// Whether the program runs under a sanitizer, whose own memory a limit on
// the address space would cut short.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace

TEST_CASE("summaries side by side match one at a time") {
    const auto seed = static_cast<std::uint64_t>(varnel_check::option("--seed", 20240611));
    const auto tables = static_cast<std::uint64_t>(varnel_check::option("--tables", 20000));
    Rng rng(seed);
    // Mostly short columns, where every way of running out shows; a few long
    // ones, where the sums have time to drift.
    for (std::uint64_t table = 0; table < tables; ++table) {
        const std::vector<Column> columns = random_table(rng, 13, table % 500 == 499 ? 200000 : 70);
        compare(columns, varnel::summarize_columns(pointers_to(columns)), "table " + std::to_string(table));
    }
}

TEST_CASE("summaries on 1 to 8 threads match one at a time") {
    const auto seed = static_cast<std::uint64_t>(varnel_check::option("--seed", 20240611));
    check_on_threads(seed + 1, static_cast<std::uint64_t>(varnel_check::option("--threaded-tables", 600)));
}

TEST_CASE("a stop on several threads leaves the call from the calling thread, its workers joined") {
    std::uint64_t stops_seen = 0;
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        const std::vector<Column> columns = stop_table(seed);
        for (unsigned threads = 2; threads <= 8; threads += 3) stops_seen += check_stops(columns, threads);
    }
    CHECK(stops_seen > 0);
}

TEST_CASE("threads the system refuses leave the groups to the others" * doctest::skip(kSanitized)) {
    const std::vector<Column> columns = stop_table(7);
    for (const std::uint64_t room_mib : {2, 12, 24, 40}) check_refused_threads(columns, room_mib);
}
