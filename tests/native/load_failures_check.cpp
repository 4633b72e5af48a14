// Failures under the load, on every path: a read that fails after part of the
// input leaves the values of the lines read before it, then the read's
// std::system_error comes through; storing that fails (a size hint so large
// that no column can be reserved for it) throws, and every column holds the
// same whole rows. After every load no thread of ours is left.
//
//   load_failures_check [--seed N] [--documents N] [doctest options]
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "load_model.h"
#include "load_support.h"
#include "native_check.h"
#include "table/engine/load/byte_source.h"
#include "table/engine/load/load_pipeline.h"

namespace {

using varnel_check::expect_one_thread;
using varnel_check::path_name;
using varnel_check::report;
using varnel_check::Rng;
using varnel_check::ThreadsAtStart;

// Hands out `text` in pieces, then fails every read with EIO.
class FailingSource final : public varnel::ByteSource {
public:
    FailingSource(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
    std::size_t read(char* destination, std::size_t capacity) override {
        if (text_.empty()) throw std::system_error(EIO, std::generic_category(), "read");
        const std::size_t count = std::min({capacity, piece_, text_.size()});
        std::memcpy(destination, text_.data(), count);
        text_.remove_prefix(count);
        return count;
    }
    std::uint64_t size_hint() const override { return 0; }

private:
    std::string_view text_;
    std::size_t piece_;
};

// On every path, a read error after a random part of the text: the model sees
// the lines complete within that part.
void check_read_error(Rng& rng, const std::string& text, const std::string& name) {
    for (const unsigned workers : varnel_check::kPaths) {
        const std::string what = name + " (" + path_name(workers) + ")";
        const std::string read = text.substr(0, rng.below(text.size() + 1));
        FailingSource failing(read, 1 + rng.below(70000));
        varnel_check::RecordingObserver observer;
        varnel_check::NoStop no_stop;
        varnel::ColumnOrder order;
        varnel::ColumnMap columns;
        varnel::LoadCancel cancel;
        bool read_error = false;
        bool out_of_range = false;
        try {
            out_of_range =
                varnel::load_blocks({failing, order, columns, workers, cancel, {observer, no_stop}}) ==
                varnel::LoadEnd::kNumberOutOfRange;
        } catch (const std::system_error& error) {
            read_error = error.code().value() == EIO;
        }
        const varnel_check::LoadResult expected =
            varnel_check::model_load(read.substr(0, read.rfind('\n') + 1));
        std::size_t expected_values = 0;
        std::size_t values = 0;
        for (const auto& entry : expected.columns) expected_values += entry.second.values().size();
        for (const auto& entry : columns) values += entry.second.values().size();
        if (read_error == expected.out_of_range || out_of_range != expected.out_of_range ||
            order != expected.order || observer.cells != expected.unconvertible || values != expected_values)
            report(what + ", read error after " + std::to_string(read.size()) + " bytes: expected " +
                   std::to_string(expected_values) + " values" +
                   (expected.out_of_range ? " and a stop" : "") + ", got " + std::to_string(values) +
                   (read_error ? " and the read error" : ""));
        expect_one_thread(what + ", read error");
    }
}

// Short rows under a size hint of 2^64 - 1 bytes. Once 1 MiB is
// stored, the sizer reserves for the rest of that input, more values than a
// vector can hold: std::length_error, before any allocation.
void check_failed_store() {
    std::string text = "a,b,c\n";
    const std::size_t rows = 200000;
    for (std::size_t row = 0; row < rows; ++row) {
        const std::string digit = std::to_string(row % 10);
        text += digit + "," + digit + ".5,-" + digit + "\n";
    }
    for (const unsigned workers : varnel_check::kPaths) {
        const std::string what = "a store that fails (" + path_name(workers) + ")";
        varnel_check::PieceSource source(text, 65536, ~std::uint64_t{0});
        varnel::ColumnOrder order;
        varnel::ColumnMap columns;
        varnel_check::RecordingObserver observer;
        varnel_check::NoStop no_stop;
        varnel::LoadCancel cancel;
        bool failed = false;
        try {
            varnel::load_blocks({source, order, columns, workers, cancel, {observer, no_stop}});
        } catch (const std::length_error&) {
            failed = true;
        }
        const varnel::Column& a = columns["a"].values();
        const varnel::Column& b = columns["b"].values();
        const varnel::Column& c = columns["c"].values();
        bool whole_rows = a.size() < rows && b.size() == a.size() && c.size() == a.size();
        for (std::size_t row = 0; whole_rows && row < a.size(); ++row) {
            const auto digit = static_cast<double>(row % 10);
            whole_rows = a[row] == digit && b[row] == digit + 0.5 && c[row] == -digit;
        }
        if (!failed || !whole_rows)
            report(what + ": " + (failed ? "" : "no length error, ") + "columns of " +
                   std::to_string(a.size()) + ", " + std::to_string(b.size()) + " and " +
                   std::to_string(c.size()) + " values");
        expect_one_thread(what);
    }
}

TEST_CASE_FIXTURE(ThreadsAtStart, "a read error keeps the lines read before it and then comes through") {
    Rng rng = varnel_check::generator(30);
    for (long d = 0; d < varnel_check::documents(); ++d)
        check_read_error(rng, varnel_check::generated_document(d), "document " + std::to_string(d));
}

TEST_CASE_FIXTURE(ThreadsAtStart, "a read error during a large document keeps the lines read before it") {
    Rng rng = varnel_check::generator(31);
    for (const auto& large : varnel_check::large_documents()) check_read_error(rng, large.text, large.name);
}

TEST_CASE_FIXTURE(ThreadsAtStart,
                  "a read error within lines longer than a chunk keeps the lines read before it") {
    Rng rng = varnel_check::generator(32);
    for (long d = 0; d < varnel_check::long_line_documents(); ++d)
        check_read_error(rng, varnel_check::long_line_document(d),
                         "document with long lines " + std::to_string(d));
}

TEST_CASE_FIXTURE(ThreadsAtStart, "a store that fails throws and leaves whole rows") { check_failed_store(); }

}  // namespace
