// A load that waits on its input, a pipe: when the pipe stalls and the
// consumer stops the load from the stop check while a worker waits, the load
// returns at once with the lines written so far stored; and the consumer,
// which holds a lock of its driver's except between the wait hooks (as the
// module holds the interpreter's), lets a thread that needs that lock between
// its writes feed the pipe: the load completes on every path, the hooks always
// in pairs. After every load no thread of ours is left.
//
//   load_waits_check [doctest options]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "load_support.h"
#include "native_check.h"
#include "table/engine/load/file_reader.h"
#include "table/engine/load/load_pipeline.h"

namespace {

using varnel_check::expect_one_thread;
using varnel_check::path_name;
using varnel_check::report;
using varnel_check::ThreadsAtStart;

// Stops the load from the stop check once five calls came after the first
// column run.
class StallObserver final : public varnel::ColumnRunSink, public varnel::StopCheck {
public:
    void column_run(std::size_t, const double*, std::size_t count, std::uint64_t) override {
        stored += count;
    }
    void check() override {
        if (stored != 0 && ++calls_after_values == 5) throw varnel_check::ReportStop();
    }
    std::size_t stored = 0;
    int calls_after_values = 0;
};

void check_stalled_pipe(unsigned workers) {
    int ends[2];
    if (::pipe(ends) != 0) {
        report("no pipe");
        return;
    }
    // Enough values for column runs before the stall.
    std::string text = "a,b\n";
    for (int i = 0; i < 3000; ++i) text += "1,2\n";
    text += "3,";  // and then nothing more comes
    if (::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) report("pipe write");

    varnel::LoadCancel cancel;
    varnel::FileReader file(cancel);
    file.wake_on(cancel.descriptor());
    if (!file.open("/proc/self/fd/" + std::to_string(ends[0]))) report("cannot open the pipe");
    StallObserver observer;
    varnel_check::RecordingObserver reports;
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    const auto start = std::chrono::steady_clock::now();
    bool stopped = false;
    try {
        varnel::load_blocks({file, order, columns, workers, cancel, {reports, observer, nullptr, &observer}});
    } catch (const varnel_check::ReportStop&) {
        stopped = true;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!stopped || seconds > 5 || observer.calls_after_values != 5)
        report("the load of a stalled pipe did not stop when asked (" + std::to_string(seconds) + " s)");
    if (order != varnel::ColumnOrder{"a", "b"} || columns["a"].values().size() != 3000 ||
        columns["b"].values().size() != 3000)
        report("the load of a stalled pipe did not store the lines written before the stall");
    expect_one_thread("a stalled pipe");
    ::close(ends[0]);
    ::close(ends[1]);
}
// The lock the consumer gives up while it waits.
class LockHolder final : public varnel::WaitHooks {
public:
    explicit LockHolder(std::mutex& lock) : lock_(lock) {}
    void before_wait() noexcept override {
        if (!holding_) unpaired = true;
        holding_ = false;
        ++waits;
        lock_.unlock();
    }
    void after_wait() override {
        lock_.lock();
        if (holding_) unpaired = true;
        holding_ = true;
    }
    std::size_t waits = 0;
    bool unpaired = false;

private:
    std::mutex& lock_;
    bool holding_ = true;  // from the start of the load, as the caller holds it
};

void check_lock_given_up_while_waiting(unsigned workers) {
    const std::string what =
        "a pipe fed by a thread that needs the consumer's lock (" + path_name(workers) + ")";
    int ends[2];
    if (::pipe(ends) != 0) {
        report("no pipe");
        return;
    }
    const std::size_t rows = 50000;  // several times a pipe's buffer
    std::string text = "a,b\n";
    for (std::size_t row = 0; row < rows; ++row) text += "1,2\n";
    std::mutex lock;
    lock.lock();
    std::thread feeder([&] {
        for (std::size_t at = 0; at < text.size();) {
            // As a thread of an interpreter does between two of its writes.
            lock.lock();
            lock.unlock();
            const ssize_t count =
                ::write(ends[1], text.data() + at, std::min<std::size_t>(4096, text.size() - at));
            if (count <= 0) break;
            at += static_cast<std::size_t>(count);
        }
        ::close(ends[1]);
    });
    varnel::LoadCancel cancel;
    varnel::FileReader file(cancel);
    LockHolder observer(lock);
    varnel_check::RecordingObserver reports;
    varnel_check::NoStop no_stop;
    if (workers != 0)
        file.wake_on(cancel.descriptor());
    else
        file.wait_with(&observer);
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    try {
        if (!file.open("/proc/self/fd/" + std::to_string(ends[0]), &observer)) report(what + ": cannot open");
        varnel::load_blocks({file, order, columns, workers, cancel, {reports, no_stop, &observer}});
    } catch (const std::exception& error) {
        report(what + ": " + error.what());
    }
    lock.unlock();
    feeder.join();
    ::close(ends[0]);
    if (columns["a"].values().size() != rows || columns["b"].values().size() != rows)
        report(what + ": " + std::to_string(columns["a"].values().size()) + " rows loaded of " +
               std::to_string(rows));
    if (observer.unpaired || observer.waits == 0)
        report(what + ": " + std::to_string(observer.waits) + " waits" +
               (observer.unpaired ? ", hooks out of pairs" : ""));
    expect_one_thread(what);
}

TEST_CASE_FIXTURE(ThreadsAtStart,
                  "a stalled pipe stops when asked with the lines written before the stall stored") {
    for (const unsigned workers : {1u, 2u}) check_stalled_pipe(workers);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "the consumer's lock is given up while it waits, the hooks in pairs") {
    for (const unsigned workers : varnel_check::kPaths) check_lock_given_up_while_waiting(workers);
}

}  // namespace
