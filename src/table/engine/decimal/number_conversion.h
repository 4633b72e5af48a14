// Text to double, as the standard throwing conversion does it in the "C" locale:
// leading white space skipped, the longest prefix that forms a number converted
// (decimal, hexadecimal, infinity and NaN words in any case), anything after it
// ignored. The process locale never changes the result.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnel {

enum class ParseOutcome : std::uint8_t {
    kNumber,      // a prefix formed a number (value holds it)
    kNoNumber,    // no prefix of the text forms a number
    kOutOfRange,  // the number lies outside the range of a double (ERANGE)
};

struct ParsedNumber {
    double value;
    ParseOutcome outcome;
};

// The fast conversion: plain decimals of up to 19 significant digits read and
// rounded in one pass, longer ones through fast_float, and the reference
// whenever the result could disagree with it (values outside the normal range,
// words, hexadecimal, white space). Bit-identical to the reference.
ParsedNumber parse_number(std::string_view text);

// The fast path alone, for callers that delimit cells themselves. Parses a plain
// decimal at the start of [first, last); true when its result is final: a normal
// double or an exact zero. Then `value` holds it and `end` points past it. False
// means the reference must decide (and says nothing about `value` or `end`).
// The caller still has to rule out a hexadecimal form ('x' or 'X' at `end`).
// Never reads outside [first, last). [first, last) may run on past the cell (to
// the end of its line, say) or be exactly the cell, in which case the cell is a
// plain decimal when `end` == `last`: a hexadecimal form then cannot remain.
// Inline, in decimal/plain_decimal.h (included below): the loader calls it for every cell.
inline bool parse_plain_decimal(const char* first, const char* last, double& value, const char*& end);

// The reference: strtod_l with a "C" locale object. No character consumed means
// not a number; errno set to ERANGE means out of range.
ParsedNumber parse_number_reference(std::string_view text);

}  // namespace varnel

#include "table/engine/decimal/plain_decimal.h"
