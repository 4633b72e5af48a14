#include "analytics/engine/column_statistics.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "table/engine/speed_switches.h"
#include "table/engine/threads/thread_start.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnel {

PresentSum sum_present(const Column& values) {
    PresentSum result;
    for (const double value : values) {
        if (is_missing(value)) continue;
        result.sum += value;
        ++result.count;
    }
    return result;
}

ColumnSummary summarize_column(const Column& values) {
    ColumnSummary summary;
    double sum = 0.0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    for (const double value : values) {
        if (is_missing(value)) continue;
        ++summary.count;
        sum += value;
        // Strict comparisons: of two equal values the first seen stays, which
        // shows only with zeros of different sign.
        if (value > max) max = value;
        if (value < min) min = value;
    }
    if (summary.count == 0) return summary;
    const double mean = sum / static_cast<double>(summary.count);
    double squares = 0.0;
    for (const double value : values) {
        if (is_missing(value)) continue;
        squares += (value - mean) * (value - mean);
    }
    summary.mean = mean;
    summary.std = summary.count == 1 ? 0.0 : std::sqrt(squares / static_cast<double>(summary.count - 1));
    summary.min = min;
    summary.max = max;
    return summary;
}

namespace {

// The columns of a group go in pairs into the two lanes of an SSE2 vector (part
// of every x86-64 processor), so that one instruction takes a step of two
// columns; elsewhere summarize_columns takes one column at a time with
// summarize_column. Lane 0 holds the first column of the pair, lane 1 the second.
// A lane with no column (the odd one out of a group, or a column whose values
// have run out) is fed NaN, which changes no result: see below.
//
// Each step is what summarize_column does for one value, without a branch, so
// that the steps of the columns of a group overlap freely:
//   - a missing value adds -0.0 to a sum, the identity for every double, -0.0
//     included (+0.0 is not: -0.0 + +0.0 is +0.0), and 0 to the count;
//   - min = value < min ? value : min and max = value > max ? value : max:
//     strict, so that of two equal values the one held stays, and a NaN, which
//     is neither smaller nor larger, never replaces anything. SSE2's minpd and
//     maxpd are exactly these: they give their second operand unless the first
//     is strictly smaller (larger), a NaN included.

#if defined(__SSE2__)

// What a lane with no column is fed.
constexpr double kEmptyLane = std::numeric_limits<double>::quiet_NaN();

using Lanes = __m128d;
using CountLanes = __m128i;

inline Lanes all_lanes(double value) { return _mm_set1_pd(value); }
inline CountLanes no_counts() { return _mm_setzero_si128(); }

// The values at `row` of the columns `first` and `second`, or of `first` alone
// beside an empty lane.
inline Lanes load_pair(const double* first, const double* second, std::size_t row) {
    return _mm_loadh_pd(_mm_load_sd(first + row), second + row);
}
inline Lanes load_single(const double* first, std::size_t row) {
    return _mm_loadh_pd(_mm_load_sd(first + row), &kEmptyLane);
}

// All ones in a lane that holds a number, zeros in one that holds a NaN.
inline Lanes present_mask(Lanes values) { return _mm_cmpord_pd(values, values); }
// The values where present, -0.0 where not.
inline Lanes where_present(Lanes present, Lanes values) {
    return _mm_or_pd(_mm_and_pd(present, values), _mm_andnot_pd(present, all_lanes(-0.0)));
}
inline CountLanes count_present(CountLanes counts, Lanes present) {
    return _mm_sub_epi64(counts, _mm_castpd_si128(present));  // a present lane is all ones: -1
}
inline Lanes add(Lanes a, Lanes b) { return _mm_add_pd(a, b); }
inline Lanes subtract(Lanes a, Lanes b) { return _mm_sub_pd(a, b); }
inline Lanes multiply(Lanes a, Lanes b) { return _mm_mul_pd(a, b); }
inline Lanes smaller(Lanes values, Lanes held) { return _mm_min_pd(values, held); }
inline Lanes larger(Lanes values, Lanes held) { return _mm_max_pd(values, held); }

inline double lane(Lanes values, int index) {
    double out[2];
    _mm_storeu_pd(out, values);
    return out[index];
}
inline std::uint64_t lane(CountLanes counts, int index) {
    std::uint64_t out[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), counts);
    return out[index];
}

// Count, sum, min and max of a pair of columns.
struct FirstPass {
    CountLanes count = no_counts();
    Lanes sum = all_lanes(0.0);
    Lanes min = all_lanes(std::numeric_limits<double>::infinity());
    Lanes max = all_lanes(-std::numeric_limits<double>::infinity());

    void take(Lanes values) {
        const Lanes present = present_mask(values);
        count = count_present(count, present);
        sum = add(sum, where_present(present, values));
        min = smaller(values, min);
        max = larger(values, max);
    }
};

// The sum of squared deviations from the mean of a pair of columns.
struct SecondPass {
    Lanes mean = all_lanes(0.0);
    Lanes squares = all_lanes(0.0);

    void take(Lanes values) {
        const Lanes deviation = subtract(values, mean);
        squares = add(squares, where_present(present_mask(values), multiply(deviation, deviation)));
    }
};

// Rows [begin, end) of the pairs of columns P..., row by row; the last pair
// has a second column only if `LastFull`. The states are copied into locals for
// the loop, and the pairs are spelled out at compile time, so that every state
// stays in a register.
template <bool LastFull, class Pass, std::size_t... P>
void take_rows(Pass* passes, const double* const* data, std::size_t begin, std::size_t end,
               std::index_sequence<P...>) {
    constexpr std::size_t kPairs = sizeof...(P);
    Pass local[kPairs] = {passes[P]...};
    const double* const first[kPairs] = {data[2 * P]...};
    const double* const second[kPairs] = {(P + 1 < kPairs || LastFull ? data[2 * P + 1] : nullptr)...};
    for (std::size_t row = begin; row < end; ++row) {
        (local[P].take(P + 1 < kPairs || LastFull ? load_pair(first[P], second[P], row)
                                                  : load_single(first[P], row)),
         ...);
    }
    ((passes[P] = local[P]), ...);
}

template <std::size_t Width, class Pass>
void take_rows_for_width(Pass* passes, const double* const* data, std::size_t begin, std::size_t end) {
    take_rows<Width % 2 == 0>(passes, data, begin, end, std::make_index_sequence<(Width + 1) / 2>());
}

// take_rows for `width` columns, 1 to kMaxColumnsPerGroup.
template <class Pass, std::size_t... Index>
void take_rows_of(std::size_t width, Pass* passes, const double* const* data, std::size_t begin,
                  std::size_t end, std::index_sequence<Index...>) {
    using Rows = void (*)(Pass*, const double* const*, std::size_t, std::size_t);
    // Index is width - 1.
    static constexpr Rows by_width[] = {&take_rows_for_width<Index + 1, Pass>...};
    by_width[width - 1](passes, data, begin, end);
}

template <class Pass>
void take_rows_of(std::size_t width, Pass* passes, const double* const* data, std::size_t begin,
                  std::size_t end) {
    take_rows_of(width, passes, data, begin, end, std::make_index_sequence<kMaxColumnsPerGroup>());
}

// One pass over a group of columns sorted longest first: all of them side by
// side up to the shortest one's end, then the longer ones on to the next
// shortest end, and so on. A column that has ended leaves its lane to NaN.
template <class Pass>
void pass_over_group(Pass* passes, const double* const* data, const std::size_t* sizes, std::size_t width) {
    std::size_t row = 0;
    for (std::size_t active = width; active > 0; --active) {
        const std::size_t end = sizes[active - 1];  // never short of row: longest first
        take_rows_of(active, passes, data, row, end);
        row = end;
    }
}

constexpr std::size_t kMaxPairs = (kMaxColumnsPerGroup + 1) / 2;

void summarize_group(const std::vector<const Column*>& columns, const std::size_t* members, std::size_t width,
                     std::vector<ColumnSummary>& summaries) {
    const double* data[kMaxColumnsPerGroup];
    std::size_t sizes[kMaxColumnsPerGroup];
    for (std::size_t k = 0; k < width; ++k) {
        data[k] = columns[members[k]]->data();
        sizes[k] = columns[members[k]]->size();
    }
    FirstPass first[kMaxPairs];
    pass_over_group(first, data, sizes, width);

    std::uint64_t counts[kMaxColumnsPerGroup];
    double means[kMaxColumnsPerGroup];
    for (std::size_t k = 0; k < width; ++k) {
        const int index = static_cast<int>(k % 2);
        counts[k] = lane(first[k / 2].count, index);
        means[k] = counts[k] > 0 ? lane(first[k / 2].sum, index) / static_cast<double>(counts[k]) : 0.0;
    }
    SecondPass second[kMaxPairs];
    for (std::size_t p = 0; 2 * p < width; ++p) {
        second[p].mean = 2 * p + 1 < width ? load_pair(means + 2 * p, means + 2 * p + 1, 0)
                                           : load_single(means + 2 * p, 0);
    }
    pass_over_group(second, data, sizes, width);

    for (std::size_t k = 0; k < width; ++k) {
        if (counts[k] == 0) continue;  // stays all zero, as summarize_column leaves it
        const int index = static_cast<int>(k % 2);
        ColumnSummary& summary = summaries[members[k]];
        summary.count = counts[k];
        summary.mean = means[k];
        const double squares = lane(second[k / 2].squares, index);
        summary.std = counts[k] == 1 ? 0.0 : std::sqrt(squares / static_cast<double>(counts[k] - 1));
        summary.min = lane(first[k / 2].min, index);
        summary.max = lane(first[k / 2].max, index);
    }
}

#else

void summarize_group(const std::vector<const Column*>& columns, const std::size_t* members, std::size_t width,
                     std::vector<ColumnSummary>& summaries) {
    for (std::size_t k = 0; k < width; ++k) summaries[members[k]] = summarize_column(*columns[members[k]]);
}

#endif

// The groups of one call, columns longest first: group g is the columns
// order[starts[g]] to order[starts[g + 1]] (not included).
struct Groups {
    std::vector<std::size_t> order;
    std::vector<std::size_t> starts;

    std::size_t count() const { return starts.size() - 1; }
    void summarize(const std::vector<const Column*>& columns, std::size_t group,
                   std::vector<ColumnSummary>& summaries) const {
        summarize_group(columns, order.data() + starts[group], starts[group + 1] - starts[group], summaries);
    }
};

std::size_t pairs_of(std::size_t columns) { return (columns + 1) / 2; }

// `columns`, longest first, in `count` groups (at most one per pair) of
// neighbouring pairs, as even as can be. A step takes both lanes of a pair at
// once, so a pass costs about what its pairs do, and a column with a lane to
// itself costs what a pair does: ten columns in two groups make 6 + 4 (five
// pairs), not 5 + 5 (six, two with an idle lane). With an odd number of
// columns, the last, the shortest, is the one alone, in the last group.
Groups make_groups(const std::vector<const Column*>& columns, std::size_t count) {
    Groups groups;
    // Longest first, so that the columns of a group are of like lengths and
    // stay side by side for most of their rows.
    groups.order.resize(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) groups.order[i] = i;
    std::stable_sort(groups.order.begin(), groups.order.end(),
                     [&](std::size_t a, std::size_t b) { return columns[a]->size() > columns[b]->size(); });
    const std::size_t pairs = pairs_of(columns.size());
    count = std::min(count, pairs);
    const std::size_t base = pairs / count;
    const std::size_t wider = pairs % count;
    groups.starts.resize(count + 1);
    groups.starts[0] = 0;
    for (std::size_t group = 0; group < count; ++group) {
        const std::size_t end = groups.starts[group] + 2 * (base + (group < wider ? 1 : 0));
        groups.starts[group + 1] = std::min(end, columns.size());
    }
    return groups;
}

constexpr std::size_t kMaxPairsPerGroup = kMaxColumnsPerGroup / 2;

// The groups of a call on `threads` threads: as few as on one, or enough for
// two per thread, down to single pairs, so that they share out evenly, also
// when another process slows one of the threads down.
std::size_t group_count(std::size_t columns, unsigned threads) {
    const std::size_t fewest = (pairs_of(columns) + kMaxPairsPerGroup - 1) / kMaxPairsPerGroup;
    if (threads <= 1) return fewest;
    return std::max(fewest, std::min<std::size_t>(pairs_of(columns), 2 * std::size_t{threads}));
}

// The groups that a call on several threads takes, one at a time, from the
// calling thread and the workers alike; each is summarized whole on the
// thread that took it, so every column is added up in its order on one thread.
class GroupQueue {
public:
    GroupQueue(const std::vector<const Column*>& columns, const Groups& groups,
               std::vector<ColumnSummary>& summaries)
        : columns_(columns), groups_(groups), summaries_(summaries) {}

    // Summarizes the next group; false once none is left or the call stops.
    bool summarize_next() noexcept {
        if (quit_.load(std::memory_order_relaxed)) return false;
        const std::size_t group = next_.fetch_add(1, std::memory_order_relaxed);
        if (group >= groups_.count()) return false;
        groups_.summarize(columns_, group, summaries_);
        return true;
    }
    // Workers take no group from here on (those summarizing one finish it).
    void quit() noexcept { quit_.store(true, std::memory_order_relaxed); }

    // A worker's last step.
    void worker_done() noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++workers_done_;
        done_changed_.notify_all();
    }
    // Whether `workers` are done, waiting up to `slice` for them.
    bool wait_for_workers(unsigned workers, std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_changed_.wait_for(lock, slice, [&] { return workers_done_ == workers; });
    }

private:
    const std::vector<const Column*>& columns_;
    const Groups& groups_;
    std::vector<ColumnSummary>& summaries_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable done_changed_;
    unsigned workers_done_ = 0;
};

// The workers of one call; told to quit and joined on every way out of it.
//
// A new thread often starts on its parent's CPU and stays there until the
// scheduler next balances its CPUs, which may come after the whole call: the
// calling thread and that worker would take turns at one CPU. So the workers
// wait, once started, while the calling thread keeps them off its own CPU;
// woken then, each goes where the scheduler finds room, an idle CPU first,
// and may run on any of its CPUs again from there.
class SummaryWorkers {
public:
    SummaryWorkers(GroupQueue& queue, unsigned count) : queue_(queue) {
        CPU_ZERO(&allowed_);
        try {
            running_ = start_threads(threads_, count, [this] { work(); });
        } catch (const std::bad_alloc&) {  // before any thread started: the calling thread alone
            running_ = 0;
        }
        keep_off_this_cpu();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            go_ = true;
        }
        go_changed_.notify_all();
    }
    SummaryWorkers(const SummaryWorkers&) = delete;
    SummaryWorkers& operator=(const SummaryWorkers&) = delete;
    ~SummaryWorkers() {
        queue_.quit();
        for (std::thread& thread : threads_) thread.join();
    }

    unsigned running() const { return running_; }

private:
    // A worker: once let go, groups until none is left.
    void work() noexcept {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            go_changed_.wait(lock, [this] { return go_; });
        }
        if (kept_off_) sched_setaffinity(0, sizeof allowed_, &allowed_);
        while (queue_.summarize_next()) {
        }
        queue_.worker_done();
    }

    // Lets every worker run on the calling thread's CPUs but the one it is on,
    // where the system tells them and another is left.
    void keep_off_this_cpu() noexcept {
        const int here = sched_getcpu();
        if (threads_.empty() || here < 0 || sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
        cpu_set_t elsewhere = allowed_;
        CPU_CLR(here, &elsewhere);
        if (CPU_COUNT(&elsewhere) == 0) return;
        for (std::thread& thread : threads_)
            pthread_setaffinity_np(thread.native_handle(), sizeof elsewhere, &elsewhere);
        kept_off_ = true;
    }

    GroupQueue& queue_;
    std::mutex mutex_;
    std::condition_variable go_changed_;
    bool go_ = false;
    bool kept_off_ = false;  // set before go_, read after it
    cpu_set_t allowed_;
    std::vector<std::thread> threads_;
    unsigned running_ = 0;
};

// How long the calling thread waits for the workers between two stop checks.
constexpr std::chrono::milliseconds kWorkersWaitSlice{2};

// The groups on the calling thread and `threads - 1` workers. The calling
// thread asks `stops` after each of its groups and while it waits for the
// workers to finish theirs; should it throw, the workers take no further
// group and are joined before the exception leaves.
void summarize_on_threads(const std::vector<const Column*>& columns, const Groups& groups, unsigned threads,
                          std::vector<ColumnSummary>& summaries, StopCheck* stops) {
    GroupQueue queue(columns, groups, summaries);
    const SummaryWorkers workers(queue, threads - 1);
    while (queue.summarize_next()) {
        if (stops != nullptr) stops->check();
    }
    while (!queue.wait_for_workers(workers.running(), kWorkersWaitSlice)) {
        if (stops != nullptr) stops->check();
    }
}

}  // namespace

unsigned summary_threads(const std::vector<const Column*>& columns, unsigned cpus) {
    std::uint64_t values = 0;
    for (const Column* column : columns) values += column->size();
    const std::uint64_t most = std::min<std::uint64_t>(cpus, pairs_of(columns.size()));
    return static_cast<unsigned>(
        std::max<std::uint64_t>(1, std::min(most, values / kValuesPerSummaryThread)));
}

std::vector<ColumnSummary> summarize_columns_on(const std::vector<const Column*>& columns, unsigned threads,
                                                StopCheck* stops) {
    std::vector<ColumnSummary> summaries(columns.size());
    if (columns.empty()) return summaries;
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, pairs_of(columns.size())));
    const Groups groups = make_groups(columns, group_count(columns.size(), threads));
    if (threads > 1) {
        summarize_on_threads(columns, groups, threads, summaries, stops);
        return summaries;
    }
    for (std::size_t group = 0; group < groups.count(); ++group) {
        if (group > 0 && stops != nullptr) stops->check();
        groups.summarize(columns, group, summaries);
    }
    return summaries;
}

std::vector<ColumnSummary> summarize_columns(const std::vector<const Column*>& columns, StopCheck* stops) {
    unsigned threads = 1;
    if constexpr (speed::kDescribeWorkers) threads = summary_threads(columns, usable_cpu_count());
    return summarize_columns_on(columns, threads, stops);
}

double plain_mean(const double* values, std::size_t count) {
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += values[i];
    return sum / static_cast<double>(count);
}

}  // namespace varnel
