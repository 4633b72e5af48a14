// Generated CSV documents through `load_csv`: every stored value must be what
// the reference gives for its cell, and the columns' spare capacity must stay
// within the input size plus a small allowance all through the load (see
// load_model.h); also on documents shaped to make it reserve more.
//
//   conversion_documents_check [--seed N] [--documents N] [doctest options]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "conversion_support.h"
#include "conversion_texts.h"
#include "load_model.h"
#include "memory_load.h"
#include "native_check.h"
#include "table/engine/load/byte_source.h"

namespace {

using varnel::ParseOutcome;
using varnel_check::escaped;
using varnel_check::generated_text;
using varnel_check::report;
using varnel_check::Rng;

std::string without_separators(std::string cell) {
    cell.erase(
        std::remove_if(cell.begin(), cell.end(), [](char c) { return c == ',' || c == '\n' || c == '\r'; }),
        cell.end());
    return cell;
}

// A cell for a CSV document: no comma, line end or carriage return of its own,
// and a number out of range only when `out_of_range` asks for one.
std::string document_cell(Rng& rng, bool out_of_range) {
    static const char* const markers[] = {"", "NaN", "nan", "NAN", "-nan", "nan(7)", "Nan", " nan"};
    for (;;) {
        std::string cell = !out_of_range && rng.chance(15) ? markers[rng.below(std::size(markers))]
                                                           : without_separators(generated_text(rng));
        const bool is_out_of_range =
            varnel::parse_number_reference(cell).outcome == ParseOutcome::kOutOfRange;
        if (is_out_of_range == out_of_range) return cell;
    }
}

std::string generated_document(Rng& rng) {
    static const char* const names[] = {"a",        "b", "c", "x1", "", "NaN", " y", "long column name",
                                        "\xc3\xa7", "a"};
    const std::size_t width = static_cast<std::size_t>(rng.between(1, 10));
    const int rows = rng.between(0, 250);
    // One load in five ends at a number out of range somewhere.
    const int stopping_row = rng.chance(20) ? rng.between(0, rows) : -1;
    const std::string_view line_end = rng.chance(30) ? "\r\n" : "\n";
    std::string text;
    for (std::size_t i = 0; i < width; ++i) {
        if (i != 0) text += ',';
        text += names[rng.below(std::size(names))];
    }
    if (rng.chance(10)) text += ',';
    for (int row = 0; row < rows; ++row) {
        text += line_end;
        if (rng.chance(3) && row != stopping_row) continue;  // an empty line
        std::size_t cells = width;
        if (rng.chance(10)) cells = rng.below(width + 4);  // short or with surplus cells
        const std::size_t stopping_cell = row == stopping_row ? rng.below(width) : width;
        if (stopping_cell < width && cells <= stopping_cell) cells = stopping_cell + 1;
        for (std::size_t i = 0; i < cells; ++i) {
            if (i != 0) text += ',';
            text += document_cell(rng, i == stopping_cell);
        }
        if (rng.chance(5)) text += ',';
        if (rng.chance(1)) text += '\r';
    }
    if (rng.chance(70)) text += line_end;
    return text;
}

struct ShapedDocument {
    const char* shape;
    std::string text;
};

// Documents shaped to lure the column sizing into reserving more than the input
// can hold: a header repeating one name, or naming many columns, over short
// lines; and documents past the first megabyte of data, after which the sizer
// reserves by each column's rate so far, some changing the shape of their lines
// there.
std::vector<ShapedDocument> shaped_documents() {
    const auto header = [](std::size_t count, bool repeated) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += (i == 0 ? "" : ",") + (repeated ? std::string("a") : "c" + std::to_string(i));
        return text + "\n";
    };
    const auto lines = [](std::string_view line, std::size_t bytes) {
        std::string text;
        while (text.size() < bytes) (text += line) += '\n';
        return text;
    };
    constexpr std::size_t kPast = (std::size_t{1} << 20) + (std::size_t{1} << 17);
    const std::string wide = "-123.456789,1,22.5,,NaN,0.001,-7,3e5,x,4";
    std::string numbers;  // ten columns of values like the benchmark's
    for (std::size_t row = 0; numbers.size() < kPast; ++row) {
        for (std::size_t column = 0; column < 10; ++column) {
            const std::size_t micro = (row * 7919 + column * 104729) % 1000000000;
            char cell[32];
            std::snprintf(cell, sizeof cell, "%s%zu.%06zu,", row % 3 == 0 ? "-" : "", micro / 1000000,
                          micro % 1000000);
            numbers += cell;
        }
        numbers.back() = '\n';
    }
    return {
        {"one name 300 times over one-cell lines", header(300, true) + lines("1", 40000)},
        {"2,000 names over one-cell lines", header(2000, false) + lines("7", 40000)},
        {"one name 50 times over lines of empty cells",
         header(50, true) + lines(std::string(49, ','), kPast)},
        {"ten columns of numbers", header(10, false) + numbers},
        {"wide lines, then one-cell lines", header(10, false) + lines(wide, kPast) + lines("2", kPast / 2)},
        {"one-cell lines, then wide lines", header(10, false) + lines("3", kPast) + lines(wide, kPast / 2)},
    };
}

// Each shaped document in pieces, so that the capacity bound is checked all
// through the load, with a size hint that is right, too small or absent.
void check_shaped_documents(std::size_t& cells) {
    for (const ShapedDocument& document : shaped_documents()) {
        const std::string& text = document.text;
        const std::uint64_t size = text.size();
        for (const std::uint64_t hint : {size, size / 3, std::uint64_t{0}}) {
            varnel_check::PieceSource source(text, 4096, hint);
            const std::string problem = varnel_check::check_load(text, source, &cells);
            if (!problem.empty()) {
                report(std::string("load_csv, ") + document.shape + ", size hint " + std::to_string(hint) +
                       ": " + problem);
                break;
            }
        }
    }
}

void check_documents(Rng& rng, long documents, std::size_t& cells) {
    for (long d = 0; d < documents; ++d) {
        const std::string text = generated_document(rng);
        std::string problem;
        if (rng.chance(80)) {
            varnel_check::MemorySource source(text);
            problem = varnel_check::check_load(text, source, &cells);
        } else {
            // Small reads and a wrong size: the line reader's refills and the
            // column sizing must not change what is stored.
            const std::uint64_t hint = rng.chance(50) ? text.size() / 4 : text.size() * 8 + 1;
            varnel_check::PieceSource source(text, rng.between(1, 64), hint);
            problem = varnel_check::check_load(text, source, &cells);
        }
        if (!problem.empty())
            report("load_csv, document " + std::to_string(d) + ": " + problem +
                   "; the document: " + escaped(text, 300));
    }
}

TEST_CASE("documents shaped to reserve more stay within the capacity bound") {
    std::size_t loaded = 0;
    check_shaped_documents(loaded);
    MESSAGE(loaded << " stored cells");
}

TEST_CASE("generated documents store the reference's value for every cell") {
    Rng rng = varnel_check::generator(0x646f63756d656e74ULL);
    std::size_t loaded = 0;
    check_documents(rng, varnel_check::option("--documents", 1000), loaded);
    MESSAGE(loaded << " stored cells");
}

}  // namespace
