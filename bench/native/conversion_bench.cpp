// Times the number conversion alone, called as the loader calls it: the cells
// of a generated document of ten-cell lines, delimited beforehand (as the
// loader's separator index delimits a chunk's), each read by
// `parse_plain_decimal` from its start on to the end of the document (the
// loader reads on to the end of its chunk, which lets the short-run readers
// load whole words) and taken when the reading ends at the cell's end;
// otherwise `parse_number` on the cell ("loader"). One document per kind of
// cell; each is parsed several times and the median time per cell printed (the
// machine is shared, so single runs are noisy). For comparison, the same
// delimited cells through fast_float's from_chars alone ("fast_float"): the
// library without the rules that make its answers agree with strtod, so a
// floor for any conversion built on it alone.
//
//   conversion_bench [--cells N] [--runs N] [--kind 0..3]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fast_float/fast_float.h>

#include "check_support.h"
#include "table/engine/decimal/number_conversion.h"

namespace {

using varnel_check::Rng;

// A double of data-like magnitude: uniform in (-1, 1) times 10^-8 .. 10^8.
double data_value(Rng& rng) { return (2 * rng.unit() - 1) * std::pow(10.0, rng.between(-8, 8)); }

std::string cell_text(int kind, Rng& rng) {
    char text[64];
    switch (kind) {
        case 0: std::snprintf(text, sizeof text, "%.6f", (2 * rng.unit() - 1) * 1000); break;
        case 1: std::snprintf(text, sizeof text, "%d", rng.between(-1000000, 1000000)); break;
        case 2: {
            // The shortest text that reads back as the same double: mostly 16 or
            // 17 significant digits, in exponent form for small magnitudes.
            const auto result = std::to_chars(text, text + sizeof text - 1, data_value(rng));
            *result.ptr = '\0';
            break;
        }
        default: std::snprintf(text, sizeof text, "%.6e", data_value(rng)); break;
    }
    return text;
}

constexpr const char* kKindNames[] = {"short decimal (%.6f)", "integer", "shortest round-trip", "%.6e"};

struct Document {
    std::string text;
    std::size_t cells = 0;
    std::string sample;
};

Document make_document(int kind, std::size_t cells) {
    Rng rng(0x5eed + static_cast<std::uint64_t>(kind));
    Document document;
    for (std::size_t i = 0; i < cells; ++i) {
        const std::string cell = cell_text(kind, rng);
        if (i < 3) document.sample += (i == 0 ? "" : " ") + cell;
        document.text += cell;
        document.text += (i % 10 == 9) ? '\n' : ',';
    }
    document.cells = cells;
    return document;
}

// The cells of `text`, as a loader that indexes the commas and line ends of a
// block first hands them over.
struct Cell {
    const char* first;
    const char* last;
};

std::vector<Cell> delimited_cells(std::string_view text) {
    std::vector<Cell> cells;
    const char* p = text.data();
    const char* const stop = p + text.size();
    for (const char* c = p; c != stop; ++c) {
        if (*c == ',' || *c == '\n') {
            cells.push_back({p, c});
            p = c + 1;
        }
    }
    return cells;
}

// Parses every cell as the loader's chunk parser does (each read on to
// `readable`); returns the sum of the values (so that no work can be left
// out) and counts the cells the fast path declined.
double parse_as_loader(const std::vector<Cell>& cells, const char* readable, std::size_t& declined) {
    double sum = 0;
    for (const Cell& cell : cells) {
        double value;
        const char* end;
        if (!varnel::parse_plain_decimal(cell.first, readable, value, end) || end != cell.last) {
            value = varnel::parse_number(std::string_view(cell.first, cell.last - cell.first)).value;
            ++declined;
        }
        sum += value;
    }
    return sum;
}

double parse_with_fast_float(const std::vector<Cell>& cells, std::size_t& declined) {
    double sum = 0;
    for (const Cell& cell : cells) {
        double value = 0;
        if (fast_float::from_chars(cell.first, cell.last, value).ec != std::errc()) ++declined;
        sum += value;
    }
    return sum;
}

enum class Reach { kLoader, kFastFloat };
constexpr const char* kReachNames[] = {"loader", "fast_float"};

}  // namespace

int main(int argc, char** argv) {
    const auto cells = static_cast<std::size_t>(varnel_check::argument(argc, argv, "--cells", 1000000));
    const int runs = static_cast<int>(varnel_check::argument(argc, argv, "--runs", 11));
    const int only_kind = static_cast<int>(varnel_check::argument(argc, argv, "--kind", -1));
    std::printf("%-22s %-10s %9s %9s %9s  %s\n", "cells", "reach", "median ns", "min ns", "declined",
                "sample");
    for (int kind = 0; kind < 4; ++kind) {
        if (only_kind >= 0 && kind != only_kind) continue;
        const Document document = make_document(kind, cells);
        const std::vector<Cell> index = delimited_cells(document.text);
        const char* const readable = document.text.data() + document.text.size();
        for (const Reach reach : {Reach::kLoader, Reach::kFastFloat}) {
            std::vector<double> per_cell;
            std::size_t declined = 0;
            double checksum = 0;
            for (int run = 0; run < runs; ++run) {
                declined = 0;
                const auto start = std::chrono::steady_clock::now();
                switch (reach) {
                    case Reach::kLoader: checksum += parse_as_loader(index, readable, declined); break;
                    case Reach::kFastFloat: checksum += parse_with_fast_float(index, declined); break;
                }
                const std::chrono::duration<double, std::nano> took =
                    std::chrono::steady_clock::now() - start;
                per_cell.push_back(took.count() / static_cast<double>(document.cells));
            }
            std::sort(per_cell.begin(), per_cell.end());
            // The checksum only keeps the sums alive; it is printed where no
            // one needs to read it.
            std::fprintf(stderr, "checksum %g\n", checksum);
            std::printf("%-22s %-10s %9.2f %9.2f %9zu  %s\n", kKindNames[kind],
                        kReachNames[static_cast<int>(reach)], per_cell[per_cell.size() / 2], per_cell.front(),
                        declined, reach == Reach::kLoader ? document.sample.c_str() : "");
        }
    }
    return 0;
}
