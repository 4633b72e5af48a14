// Times one load of a CSV file through the loading core alone (file reader,
// chunk parsing on worker threads, number conversion, columns; no snapshot, no
// interpreter) and reports the memory it took. The calling thread only stores
// the values, so every CPU of the process parses (--workers N to choose; 0
// loads on the calling thread alone). One load per process, so that every run pays the same page
// faults that a fresh read_csv pays; bench/run.py starts it several times.
//
// Prints one JSON object: wall and CPU seconds, values stored, bytes reserved by the columns,
// and the peak resident set before and after the load.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include <cstdlib>
#include <cstring>

#include "table/engine/load/file_reader.h"
#include "table/engine/load/load_pipeline.h"
#include "table/engine/threads/thread_start.h"

namespace {

// The peak resident set of this process image (VmHWM). Not ru_maxrss: that one
// starts from the peak of the parent that started this program.
long peak_resident_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

// User plus system time of this process: steadier than the wall clock on a
// machine that other work shares.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class CountingReports final : public varnel::LoadReports {
public:
    void unconvertible_cell(std::string_view) override { ++cells; }
    std::size_t cells = 0;
};

// No stop: the load runs to its end.
class NeverStop final : public varnel::StopCheck {
public:
    void check() override {}
};

}  // namespace

int main(int argc, char** argv) {
    unsigned workers = varnel::usable_cpu_count();
    if (argc == 4 && std::strcmp(argv[1], "--workers") == 0) {
        workers = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        argv += 2;
        argc -= 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [--workers N] FILE.csv\n", argv[0]);
        return 2;
    }
    const long peak_before = peak_resident_kib();
    varnel::LoadCancel cancel;
    varnel::FileReader file(cancel);
    if (!file.open(argv[1])) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    CountingReports reports;
    NeverStop never;
    const varnel::LoadConsumer consumer{reports, never};

    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    varnel::load_blocks({file, order, columns, workers, cancel, consumer});
    const auto stop = std::chrono::steady_clock::now();
    const double cpu = cpu_seconds() - cpu_start;

    const long peak_after = peak_resident_kib();
    std::size_t values = 0;
    std::size_t reserved_bytes = 0;
    for (const auto& [name, column] : columns) {
        values += column.values().size();
        reserved_bytes += column.values().capacity() * sizeof(double);
    }
    std::printf(
        "{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"values\": %zu, \"columns\": %zu, \"reserved_bytes\": "
        "%zu, "
        "\"unconvertible_cells\": %zu, \"workers\": %u, \"peak_before_kib\": %ld, \"peak_after_kib\": %ld}\n",
        std::chrono::duration<double>(stop - start).count(), cpu, values, order.size(), reserved_bytes,
        reports.cells, workers, peak_before, peak_after);
    return 0;
}
