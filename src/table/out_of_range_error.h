// The error that a number out of range ends read_csv with: IndexError("stod"),
// as the standard throwing conversion's out_of_range has always come out, with
// a note (shown under the traceback) that says where the cell stands:
//
//     line 3, column 'b', cell '1e999'
//
// The load's bytes are gone by the time the error is raised, so the place is
// kept from the load's report in copies of bounded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "table/engine/load/load_pipeline.h"

namespace varnel {

// A name and a cell show at most this many code points (decoded as UTF-8,
// each byte that is not UTF-8 as \xNN), then "...".
inline constexpr std::size_t kNoteCodePoints = 40;

// Where the cell stands, kept from OutOfRangeCell without allocating.
class OutOfRangePlace {
public:
    void keep(const OutOfRangeCell& cell) noexcept;
    // Raises IndexError("stod") with the note, as pybind11::error_already_set.
    // Building the note raises nothing: should it fail, the error goes without it.
    [[noreturn]] void raise() const;

    // The bytes kept of a text: a code point takes at most four bytes, and a
    // byte that is not UTF-8 becomes four code points, so the first 4 * 41
    // bytes decode to at least 41 code points, the first 40 of them as the
    // whole text decodes (no sequence from the bytes before those 41 reaches
    // past them). One more code point than are shown says the text is cut.
    static constexpr std::size_t kKeptBytes = 4 * (kNoteCodePoints + 1);

    struct Kept {
        char bytes[kKeptBytes];
        std::size_t size = 0;
        bool cut = false;  // the text was longer than kKeptBytes
        void keep(std::string_view text) noexcept;
    };

private:
    std::uint64_t line_ = 0;
    Kept name_;
    Kept cell_;
};

}  // namespace varnel
