// A quick differential check used while tuning the loading core: the fast number
// conversion against the reference, and the CSV loader against a plain
// line-by-line loader built on the reference, over generated and mutated input
// (and over any CSV files named on the command line). Prints what differs and
// exits non-zero on the first mismatching case.
//
//   varnel_number_check [CELLS] [FILE.csv ...]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "table/csv_parser.h"
#include "table/number_parser.h"

namespace {

using varnel::ParsedNumber;
using varnel::ParseOutcome;

// Copies the raw bits so that two doubles can be compared by representation. With == a NaN would
// differ from itself and -0.0 would equal 0.0; by bits, equal NaN patterns match and the two zeros
// differ.
std::uint64_t bits_of(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The value is ignored where both sides say the text is not a number. For the other outcomes, out
// of range included, both conversions must return the same bits, so a wrong sign on a zero counts
// as a mismatch.
bool same(const ParsedNumber& a, const ParsedNumber& b) {
    if (a.outcome != b.outcome) return false;
    return a.outcome == ParseOutcome::kNotANumber || bits_of(a.value) == bits_of(b.value);
}

// Decimal texts of every shape the fast path has to tell apart, then mutated.
class CellGenerator {
public:
    // The seed fixes the whole sequence of cells on a given standard library, so a mismatch comes
    // back on the next run.
    explicit CellGenerator(std::uint64_t seed) : random_(seed) {}

    std::string next() {
        std::string cell = base();
        // Four draws in seven leave the cell as built; the other three give it one to three edits.
        const int mutations = pick(0, 6) < 4 ? 0 : pick(1, 3);
        for (int i = 0; i < mutations; ++i) mutate(cell);
        return cell;
    }

private:
    // Both ends are inclusive, so callers that index an array pass the last valid index, not the
    // length.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    void digits(std::string& out, int count) {
        for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + pick(0, 9)));
    }

    // The ten draws are weights: three go to short decimals, two each to long mantissas and to
    // exponents, and one each to printed doubles, the fixed list and random characters.
    std::string base() {
        std::string cell;
        switch (pick(0, 9)) {
            case 0: case 1: case 2: {  // like the benchmark file: -123.456789
                if (pick(0, 1)) cell.push_back('-');
                digits(cell, pick(1, 4));
                cell.push_back('.');
                digits(cell, pick(1, 7));
                return cell;
            }
            case 3: case 4: {  // long mantissas, leading and trailing zeros
                if (pick(0, 1)) cell.push_back('-');
                cell.append(static_cast<std::size_t>(pick(0, 3)), '0');
                digits(cell, pick(0, 25));
                if (pick(0, 1)) {
                    cell.push_back('.');
                    digits(cell, pick(0, 25));
                }
                cell.append(static_cast<std::size_t>(pick(0, 3)), '0');
                // Both digit runs, the point and the added zeros may all come out empty, which
                // would leave nothing or a bare sign. A lone point still gets through.
                if (cell.empty() || cell == "-") cell.push_back('0');
                return cell;
            }
            case 5: case 6: {  // exponents around every edge of the range
                if (pick(0, 1)) cell.push_back('-');
                // The mantissa's length moves the edge that the exponent has to hit. Twenty digits
                // with e-340 give about 1e-321, still a subnormal, while one digit with e-340
                // rounds to zero; at the top, one digit overflows near e308 but twenty already
                // near e290.
                digits(cell, pick(1, 20));
                if (pick(0, 1)) {
                    cell.push_back('.');
                    digits(cell, pick(0, 20));
                }
                cell.push_back(pick(0, 1) ? 'e' : 'E');
                const int kind = pick(0, 3);
                // to_string writes no plus sign, so forms such as 1e+5 have to come from the fixed
                // list, the printed doubles, the random characters or a mutation.
                if (kind == 0) cell += std::to_string(pick(-30, 30));
                else if (kind == 1) cell += std::to_string(pick(-340, -280));
                else if (kind == 2) cell += std::to_string(pick(280, 330));
                else cell += std::to_string(pick(-400, 400));
                return cell;
            }
            case 7: {  // exactly printed doubles, halfway neighbours of them
                std::uniform_int_distribution<std::uint64_t> any;
                // Random bits spread the values over the whole exponent range, subnormals
                // included, and now and then give an infinity or a NaN, which print as words.
                std::uint64_t bits = any(random_);
                double value;
                std::memcpy(&value, &bits, sizeof value);
                char text[64];
                // Seventeen significant digits are enough to identify a double. Fewer give a
                // decimal near it, and more give digits past what is needed. Even 21 digits with
                // sign, point and exponent fit the buffer easily.
                std::snprintf(text, sizeof text, "%.*g", pick(1, 21), value);
                return text;
            }
            case 8: {
                static const char* const kHard[] = {
                    "1e-310", "4.9e-324", "2.4703282292062327e-324", "2.2250738585072011e-308",
                    "2.2250738585072014e-308", "1e308", "1.8e308", "1.7976931348623157e308",
                    "1.7976931348623158e308", "0x1p-1074", "-0", "+.5", ".e1", "infinity", "nan(123)",
                    "  7", "1e", "0x", "9007199254740993", "9007199254740992.5",
                    "0.1", "1e23", "8.98846567431158e307", "5e-324", "0e999", "0.0000e-999",
                    "1e-400", "-1e400", ".", "-.", "-", "e5", "1.e5", "00000.00001e5",
                    "123456789012345678901234567890", "0.30000000000000004", "NaN", "nan", "inf",
                    "-Infinity", "1_0", "1,5", "1.5.5", "\t1", "1e+", "1e-", "1e+5", "1E-5"};
                return kHard[pick(0, sizeof kHard / sizeof kHard[0] - 1)];
            }
            default: {  // random bytes from the characters a number is made of
                static const char kAlphabet[] = "0123456789.-+eExXpPinfatyNI() \t";
                const int length = pick(0, 12);
                // sizeof counts the terminating zero and pick includes its upper end, hence the 2:
                // for "abc" sizeof is 4 and the last index 2. A length of 0 gives an empty cell.
                for (int i = 0; i < length; ++i) cell.push_back(kAlphabet[pick(0, sizeof kAlphabet - 2)]);
                return cell;
            }
        }
    }

    // Makes one edit: insert, erase or replace. The alphabet holds a comma and a carriage return,
    // so in a table an edited cell may split in two or lose a character to the loader.
    void mutate(std::string& cell) {
        static const char kAlphabet[] = "0123456789.-+eExXpPinfN ,\r\t";
        // The position may equal the length, where an insertion appends but erasing and replacing
        // do nothing. An empty cell can therefore only grow, and some edits leave the cell as it
        // was.
        const std::size_t at = cell.empty() ? 0 : static_cast<std::size_t>(pick(0, static_cast<int>(cell.size())));
        const char c = kAlphabet[pick(0, sizeof kAlphabet - 2)];
        switch (pick(0, 2)) {
            case 0: cell.insert(at, 1, c); break;
            case 1: if (at < cell.size()) cell.erase(at, 1); break;
            default: if (at < cell.size()) cell[at] = c; break;
        }
    }

    // Shared by all the draws, so adding or removing a single pick changes the cells that follow.
    std::mt19937_64 random_;
};

// Stops at the first mismatch and returns 1, which main turns into the exit status.
int check_cells(std::uint64_t count) {
    CellGenerator generator(20240611);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string cell = generator.next();
        const ParsedNumber fast = varnel::parse_number(cell);
        const ParsedNumber reference = varnel::parse_number_reference(cell);
        if (!same(fast, reference)) {
            // Seventeen digits tell any two different finite doubles apart; the bits also show NaN
            // patterns.
            std::printf("cell mismatch on \"%s\": fast %d %.17g (%016" PRIx64 "), reference %d %.17g (%016" PRIx64 ")\n",
                        cell.c_str(), static_cast<int>(fast.outcome), fast.value, bits_of(fast.value),
                        static_cast<int>(reference.outcome), reference.value, bits_of(reference.value));
            return 1;
        }
    }
    std::printf("cells: %" PRIu64 " generated cells agree with the reference\n", count);
    return 0;
}

// What a load leaves behind, to compare two loaders.
struct LoadResult {
    // The header names in file order, repeats included, while the map below holds one column per
    // distinct name.
    varnel::ColumnOrder order;
    varnel::ColumnMap columns;
    std::vector<std::string> unconvertible;
    // Set when a cell's number is out of range, which ends the load. The other members then hold
    // what was loaded before that cell, and they are still compared.
    bool out_of_range = false;
};

// Collects the reported cells in a list owned by the caller, which must outlive the observer. Each
// view is copied into a string, so the list does not depend on the loader's buffers.
class RecordingObserver final : public varnel::LoadObserver {
public:
    explicit RecordingObserver(std::vector<std::string>& cells) : cells_(cells) {}
    void unconvertible_cell(std::string_view cell) override { cells_.emplace_back(cell); }

private:
    std::vector<std::string>& cells_;
};

// Hands out the input in short reads of random length, so that lines and cells
// straddle the ends of the reads.
class ChoppySource final : public varnel::ByteSource {
public:
    // Keeps a view, not a copy, so the text must outlive the source. The size is stored apart
    // because the view shrinks with each read.
    ChoppySource(std::string_view bytes, std::uint64_t seed, bool tell_size)
        : bytes_(bytes), random_(seed), tell_size_(tell_size), size_(bytes.size()) {}

    std::size_t read(char* destination, std::size_t capacity) override {
        std::size_t count = std::uniform_int_distribution<std::size_t>(1, 4096)(random_);
        // The draw is cut to the capacity and to what is left: a draw of 3000 with room for 2048
        // and 500 bytes left gives 500. Zero is returned only at the end of the input or for a
        // capacity of zero.
        count = std::min(count, std::min(capacity, bytes_.size()));
        std::memcpy(destination, bytes_.data(), count);
        bytes_.remove_prefix(count);
        return count;
    }
    // Gives the size of the whole input even after reads, or 0 when the size is to be withheld.
    std::uint64_t size_hint() const override { return tell_size_ ? size_ : 0; }

private:
    std::string_view bytes_;
    std::mt19937_64 random_;
    bool tell_size_;
    std::uint64_t size_;
};

LoadResult load_with_core(varnel::ByteSource& source) {
    LoadResult result;
    RecordingObserver observer(result.unconvertible);
    try {
        varnel::load_csv(source, result.order, result.columns, observer);
    } catch (const std::out_of_range&) {
        // What was stored before the throw is kept, so same_load also checks how far the loader
        // got. Other exceptions pass through.
        result.out_of_range = true;
    }
    return result;
}

// The loader's contract written out the slow, obvious way.
LoadResult load_plainly(const std::string& text) {
    LoadResult result;
    std::vector<std::string> lines;
    std::string line;
    // Runs one step past the text to close a last line that has no newline. A final newline adds
    // no line: "a\n" gives one line, "a\n\n" two, the second empty. Carriage returns are dropped
    // wherever they stand, so "1\r2" reads as 12.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            if (i != text.size() || !line.empty()) lines.push_back(line);
            line.clear();
        } else if (text[i] != '\r') {
            line.push_back(text[i]);
        }
    }
    // A trailing comma adds no cell: "a,b," gives two cells, "a,,b" three with an empty one in the
    // middle, "," one empty cell and an empty row none.
    const auto split = [](const std::string& row) {
        std::vector<std::string> cells;
        std::size_t start = 0;
        while (start < row.size()) {
            const std::size_t comma = row.find(',', start);
            if (comma == std::string::npos) {
                cells.push_back(row.substr(start));
                break;
            }
            cells.push_back(row.substr(start, comma - start));
            start = comma + 1;
        }
        return cells;
    };
    if (lines.empty()) return result;
    result.order = split(lines[0]);
    std::vector<varnel::Column*> slots;
    // A repeated name yields the same column twice, so under the header a,b,a the row 1,2,3
    // appends 1 and then 3 to a. The pointers are taken while names are still being inserted, so
    // the map must not move its elements.
    for (const std::string& name : result.order) slots.push_back(&result.columns[name]);
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const std::vector<std::string> cells = split(lines[l]);
        // Cells beyond the header are not even parsed, so an out-of-range number there does not
        // end the load. A short row appends nothing to the remaining columns, whose lengths may
        // therefore differ.
        for (std::size_t i = 0; i < cells.size() && i < slots.size(); ++i) {
            const std::string& cell = cells[i];
            // These spellings count as missing and are not reported as unconvertible; other texts
            // go to the reference.
            if (cell.empty() || cell == "NaN" || cell == "nan") {
                slots[i]->push_back(varnel::missing_value());
                continue;
            }
            const ParsedNumber parsed = varnel::parse_number_reference(cell);
            if (parsed.outcome == ParseOutcome::kOutOfRange) {
                result.out_of_range = true;
                return result;
            }
            if (parsed.outcome == ParseOutcome::kNotANumber) {
                result.unconvertible.push_back(cell);
                slots[i]->push_back(varnel::missing_value());
            } else {
                slots[i]->push_back(parsed.value);
            }
        }
    }
    return result;
}

bool same_load(const LoadResult& a, const LoadResult& b, std::string& why) {
    if (a.order != b.order) return why = "header", false;
    if (a.out_of_range != b.out_of_range) return why = "out-of-range outcome", false;
    if (a.unconvertible != b.unconvertible) return why = "unconvertible cells", false;
    // The loop below looks up only the names of the first load. Equal counts are what rule out an
    // extra column in the second.
    if (a.columns.size() != b.columns.size()) return why = "column count", false;
    for (const auto& [name, values] : a.columns) {
        const auto other = b.columns.find(name);
        if (other == b.columns.end() || other->second.size() != values.size()) {
            return why = "length of column " + name, false;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Compared by bits because missing values are NaN and would never be equal by ==. The
            // index counts values within the column, which is not the line number where short rows
            // came before.
            if (bits_of(values[i]) != bits_of(other->second[i])) {
                return why = "column " + name + " row " + std::to_string(i), false;
            }
        }
    }
    return true;
}

int check_text(const std::string& text, std::uint64_t seed, const std::string& label) {
    const LoadResult expected = load_plainly(text);
    // Variant 0 offers the text from memory, variant 1 in random short reads with the size told,
    // variant 2 likewise with the size withheld. The seeds differ, so the last two cut the text in
    // different places.
    for (int variant = 0; variant < 3; ++variant) {
        LoadResult actual;
        if (variant == 0) {
            varnel::MemorySource source(text);
            actual = load_with_core(source);
        } else {
            ChoppySource source(text, seed + static_cast<std::uint64_t>(variant), variant == 1);
            actual = load_with_core(source);
        }
        std::string why;
        if (!same_load(actual, expected, why)) {
            std::printf("load mismatch in %s (source variant %d): %s\n", label.c_str(), variant, why.c_str());
            return 1;
        }
    }
    return 0;
}

int check_generated_tables(int tables) {
    CellGenerator cells(7);
    std::mt19937_64 random(11);
    const auto pick = [&random](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    for (int t = 0; t < tables; ++t) {
        // One table in ten has a repeated column name, a trailing comma and a carriage return in
        // its header.
        std::string text = pick(0, 9) == 0 ? "a,b,a,\r\n" : "a,b,c\n";
        const int rows = pick(0, 400);
        for (int r = 0; r < rows; ++r) {
            // Zero to five cells against three columns give blank lines, short rows and surplus
            // cells.
            const int count = pick(0, 5);
            for (int c = 0; c < count; ++c) {
                if (c != 0) text.push_back(',');
                std::string cell = cells.next();
                // Cells of this check hold no comma or newline of their own: the
                // generator's commas make extra cells, which is fine too.
                text += cell;
            }
            if (pick(0, 20) == 0) text.push_back(',');
            if (pick(0, 10) == 0) text.push_back('\r');
            // The newline after the last row is left out half the time, to cover input that ends
            // within a line.
            if (r + 1 != rows || pick(0, 1)) text.push_back('\n');
        }
        if (check_text(text, static_cast<std::uint64_t>(t), "generated table " + std::to_string(t)) != 0) return 1;
    }
    // Lines longer than the line reader's first buffer, carriage returns among them.
    std::string text = "x,y\r\n";
    // Each piece is six bytes, so a line runs to about 1.5 million bytes. Just the first two cells
    // have columns: x gets 1.25 from a cell with a carriage return in it, y gets -12.5, and the
    // rest is surplus to skip.
    for (int line = 0; line < 3; ++line) {
        for (int c = 0; c < 250000; ++c) text += c % 1000 == 0 ? "1.25\r," : "-12.5,";
        text += "\r\n";
    }
    if (check_text(text, 99, "long lines") != 0) return 1;
    std::printf("tables: %d generated tables and one of long lines load the same as the plain loader\n", tables);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument is the cell count, so files can be named only after it.
    const std::uint64_t cells = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    // Runs first because the plain loader converts with the same reference: a conversion fault
    // then shows up as one cell rather than as a differing table.
    if (check_cells(cells) != 0) return 1;
    if (check_generated_tables(3000) != 0) return 1;
    for (int i = 2; i < argc; ++i) {
        // Binary mode keeps the carriage returns, which both loaders have to handle themselves.
        std::ifstream file(argv[i], std::ios::binary);
        std::stringstream contents;
        contents << file.rdbuf();
        if (check_text(contents.str(), 1, argv[i]) != 0) return 1;
        std::printf("file %s loads the same as the plain loader\n", argv[i]);
    }
    return 0;
}
