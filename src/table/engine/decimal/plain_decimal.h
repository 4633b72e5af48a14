// The fast conversion of plain decimals, inline so that the loader's loop over
// cells pays no call for the common ones ("-123.456789", "-2.870597e+00", 17-digit
// shortest round-trip text): see parse_plain_decimal in number_conversion.h.
// Whatever these forms leave is read out of line, in number_conversion.cpp.
// Exact because every path ends in one of the exact steps included below, or
// declines and hands the cell to the out-of-line readings, which agree with
// the reference bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "table/engine/decimal/digits.h"
#include "table/engine/decimal/exponent.h"
#include "table/engine/decimal/rounding.h"
#include "table/engine/decimal/sixteen_byte_runs.h"
#include "table/engine/decimal/word_runs.h"
#include "table/engine/speed_switches.h"

namespace varnel {
namespace plain_decimal_detail {

// Out of line, in number_conversion.cpp: every plain decimal that read_short_run
// leaves, read a word at a time up to the end of each run; and every decimal
// form read again from the start by fast_float, for what the word reading
// leaves in turn. Kept out of line so that the short forms do not pay for their
// registers.
bool parse_decimal_generally(const char* first, const char* digits, const char* last, bool negative,
                             double& value, const char*& end);
bool parse_decimal_with_fast_float(const char* first, const char* digits, const char* last, bool negative,
                                   double& value, const char*& end);

using OutOfLineReading = bool (*)(const char*, const char*, const char*, bool, double&, const char*&);

// Calls `reading` (one of those) with results of its own, then copies them:
// the caller's `value` and `end`, whose addresses the call would otherwise
// take, can then stay in registers on the paths that make no call (in memory,
// every cell's value would wait for a store and a load before it is used).
[[gnu::always_inline]] inline bool read_out_of_line(OutOfLineReading reading, const char* first,
                                                    const char* digits, const char* last, bool negative,
                                                    double& value, const char*& end) {
    double read_value = 0;
    const char* read_end = nullptr;
    const bool read = reading(first, digits, last, negative, read_value, read_end);
    value = read_value;
    end = read_end;
    return read;
}

}  // namespace plain_decimal_detail

[[gnu::always_inline]] inline bool parse_plain_decimal(const char* first, const char* last, double& value,
                                                       const char*& end) {
    using namespace plain_decimal_detail;
    // Only what starts like a plain decimal: an optional '-', then a digit or a
    // point. White space, '+', words and the like go to the reference (the
    // short reading declines them too).
    const bool negative = first != last && *first == '-';
    const char* const digits = first + static_cast<std::size_t>(negative);
    if constexpr (!speed::kHandReadings) {
        // A build without our readings: fast_float's from_chars alone, its
        // answers kept where they agree with the reference.
        if (digits == last || !(is_digit(*digits) || *digits == '.')) return false;
        return read_out_of_line(parse_decimal_with_fast_float, first, digits, last, negative, value, end);
    }
    std::uint64_t mantissa = 0;
    std::ptrdiff_t digit_count = 0;
    std::ptrdiff_t fraction_count = 0;
    const char* p = nullptr;
    // With short runs switched off the general reading takes every cell.
    ShortRun run = ShortRun::kOther;
    if constexpr (speed::kShortRuns) {
        if (last - digits >= kWordReadBytes) {
            if constexpr (speed::kSixteenByteRuns && kSixteenByteLanes)
                run = read_short_run_sixteen(digits, mantissa, digit_count, fraction_count, p);
            else
                run = read_short_run(digits, mantissa, digit_count, fraction_count, p);
        }
    }
    switch (run) {
        case ShortRun::kInteger:
            // Below 10^7: a double holds it exactly.
            value = with_sign(static_cast<double>(static_cast<std::int64_t>(mantissa)), negative);
            end = p;
            return true;
        case ShortRun::kDecimal: break;
        case ShortRun::kOther:
            if (digits == last || !(is_digit(*digits) || *digits == '.')) return false;
            return read_out_of_line(parse_decimal_generally, first, digits, last, negative, value, end);
    }
    // The run and its point lie within the first 21 of the kWordReadBytes bytes,
    // so `p` and the eight bytes after it lie before `last`.
    std::int64_t written = 0;
    if (*p == 'e' || *p == 'E') {
        std::uint64_t word;
        std::memcpy(&word, p + 1, 8);
        if (!read_quick_exponent(word, p, written))
            return read_out_of_line(parse_decimal_with_fast_float, first, digits, last, negative, value, end);
    } else if (digit_count <= kMostExactDigits) {
        value = exact_decimal(mantissa, fraction_count, negative);
        end = p;
        return true;
    }
    if (!nearest_double(mantissa, digit_count, written - fraction_count, negative, value))
        return read_out_of_line(parse_decimal_with_fast_float, first, digits, last, negative, value, end);
    end = p;
    return true;
}

}  // namespace varnel
