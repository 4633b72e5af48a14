// libFuzzer harness for the row loops of the analytics engine, against plain
// loops: the row selection (a vectorized count of matches, then a compaction
// into exactly the room that count made), the copy of the selected rows (short
// columns, a name repeated in the header), and the fill of missing values with
// its write-then-report order, including a report that throws.
//
// Input: byte 0 picks the options; bytes 1..8 are the value to select; every
// later byte is a value from a small palette (signed zeros, NaNs with
// different payloads, infinities, the selected value) or, from 0xf0 up, the
// start of eight raw bytes. With bit 0 of the options set the values repeat up
// to about 70,000, past the blocks of both loops.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "analytics/engine/missing_fill.h"
#include "analytics/engine/row_selection.h"
#include "check_support.h"

namespace {

using varnel_check::bits_of;
using varnel_check::from_bits;

[[noreturn]] void fail(const char* what, std::size_t where) {
    std::fprintf(stderr, "%s (at %zu)\n", what, where);
    std::abort();
}

std::vector<double> decode_values(const std::uint8_t* data, std::size_t size, double selected) {
    const double palette[] = {0.0,
                              -0.0,
                              1.0,
                              -1.0,
                              from_bits(0x7ff8000000000000ULL),
                              from_bits(0xfff8000000000001ULL),
                              INFINITY,
                              -INFINITY,
                              selected,
                              2.5,
                              from_bits(1),
                              1e308};
    std::vector<double> values;
    for (std::size_t i = 0; i < size;) {
        if (data[i] >= 0xf0 && i + 9 <= size) {
            std::uint64_t bits;
            std::memcpy(&bits, data + i + 1, 8);
            values.push_back(from_bits(bits));
            i += 9;
        } else {
            values.push_back(palette[data[i] % (sizeof palette / sizeof palette[0])]);
            ++i;
        }
    }
    return values;
}

class RecordingFill final : public varnel::FillObserver {
public:
    RecordingFill(const varnel::Column& original, const varnel::Column& filling, std::size_t throw_at)
        : original_(original), filling_(filling), throw_at_(throw_at) {}
    void cell_filled() override {
        // The report is for the next missing cell of the original, which must
        // already hold the value: write, then report.
        std::size_t i = filled.empty() ? 0 : filled.back() + 1;
        while (i < original_.size() && !std::isnan(original_[i])) ++i;
        if (i == original_.size() || filling_[i] != 2.5)
            fail("fill_missing reported a cell it had not written", i);
        filled.push_back(i);
        if (filled.size() == throw_at_) throw std::runtime_error("report failed");
    }
    void block_done() override { ++blocks; }
    std::vector<std::size_t> filled;
    std::size_t blocks = 0;

private:
    const varnel::Column& original_;
    const varnel::Column& filling_;
    std::size_t throw_at_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const unsigned options = data[0];
    std::uint64_t selected_bits;
    std::memcpy(&selected_bits, data + 1, 8);
    const double selected = from_bits(selected_bits);
    varnel::Column key = decode_values(data + 9, size - 9, selected);
    if ((options & 1) != 0 && !key.empty()) {
        const std::size_t pattern = key.size();
        while (key.size() < 70'000) key.push_back(key[key.size() % pattern]);
    }

    // Selection against the plain comparison.
    const std::vector<std::size_t> rows = varnel::matching_rows(key, selected);
    std::vector<std::size_t> expected_rows;
    for (std::size_t row = 0; row < key.size(); ++row)
        if (key[row] == selected) expected_rows.push_back(row);
    if (rows != expected_rows) fail("matching_rows differs from the plain comparison", rows.size());

    // The copy, with a short column and a name repeated in the header.
    const varnel::Column short_column(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(key.size() / 2));
    const varnel::Column empty;
    varnel::Column key_out, short_out, empty_out;
    varnel::copy_rows(
        rows, {{&key, &key_out}, {&short_column, &short_out}, {&key, &key_out}, {&empty, &empty_out}});
    if (key_out.size() != 2 * rows.size() || short_out.size() != rows.size() ||
        empty_out.size() != rows.size())
        fail("copy_rows wrote the wrong number of values", key_out.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t kept = bits_of(key[rows[i]]);
        if (bits_of(key_out[2 * i]) != kept || bits_of(key_out[2 * i + 1]) != kept)
            fail("copy_rows: a repeated name does not take the row's value once per occurrence", i);
        const bool has_short = rows[i] < short_column.size();
        if (has_short ? bits_of(short_out[i]) != kept : !std::isnan(short_out[i]))
            fail("copy_rows: a short column's value is wrong", i);
        if (!std::isnan(empty_out[i])) fail("copy_rows: an empty column did not get a missing value", i);
    }

    // The fill: every missing cell gets the value, written before its report;
    // a report that throws leaves exactly the cells up to its own filled.
    std::size_t missing_count = 0;
    for (const double value : key) missing_count += std::isnan(value);
    const std::size_t throw_at = (options & 2) != 0 && missing_count != 0 ? 1 + options % missing_count : 0;
    varnel::Column filled = key;
    RecordingFill observer(key, filled, throw_at);
    bool threw = false;
    try {
        varnel::fill_missing(filled, 2.5, observer);
    } catch (const std::runtime_error&) {
        threw = true;
    }
    if (threw != (throw_at != 0))
        fail("fill_missing: the report's exception got lost", observer.filled.size());
    const std::size_t reported = observer.filled.size();
    if (reported != (threw ? throw_at : missing_count))
        fail("fill_missing reported a wrong number of cells", reported);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (!std::isnan(key[i])) {
            if (bits_of(filled[i]) != bits_of(key[i])) fail("fill_missing changed a present value", i);
            continue;
        }
        const bool should_fill = seen < reported;
        if (should_fill && (filled[i] != 2.5 || observer.filled[seen] != i))
            fail("fill_missing: wrong cell filled", i);
        if (!should_fill && !std::isnan(filled[i])) fail("fill_missing filled past a report that threw", i);
        ++seen;
    }
    if (!threw && observer.blocks != (key.empty() ? 0 : (key.size() - 1) / varnel::kFillBlock))
        fail("fill_missing: wrong number of block boundaries", observer.blocks);
    return 0;
}
