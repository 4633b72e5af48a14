// A decimal's first digits read a word at a time, its point (within the first
// eight bytes) taken out between them. Exact because the point is removed by
// moving whole bytes, never by arithmetic, so the run is the cell's digits in
// their order, and it is read only up to 19 digits (longer runs go to the
// general reading), which 64 bits hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "table/engine/decimal/digits.h"

namespace varnel {
namespace plain_decimal_detail {

// Bytes available from a cell's first digit for the one-pass read below.
inline constexpr std::ptrdiff_t kWordReadBytes = 32;

// What read_short_run found at a cell's first digit.
enum class ShortRun : std::uint8_t {
    kInteger,  // digits alone, then neither a point nor an exponent
    kDecimal,  // digits with a point among the first eight bytes
    kOther,    // anything else: the general reading decides
};

// The digits at the start of a decimal whose point (if any) lies within its
// first eight bytes ("-123", "610.0058474907603", "-2.870597e+00"), read from
// words loaded at once: the point is taken out of the bytes, the digits on both
// sides then form one run, and its length and number follow from masks. Reading
// the integer digits and then the fraction would make each load wait for the
// length of the run before it, and would take the digits apart twice. Needs
// kWordReadBytes bytes at `digits`. kOther, with nothing set, for any other
// form or for more than 19 digits (leading zeros included). Otherwise
// `mantissa` holds the digits' number, `digit_count` their count and
// `fraction_count` the count after the point (the value is mantissa *
// 10^-fraction_count before any exponent), and `after` points past the run.
[[gnu::always_inline]] inline ShortRun read_short_run(const char* digits, std::uint64_t& mantissa,
                                                      std::ptrdiff_t& digit_count,
                                                      std::ptrdiff_t& fraction_count, const char*& after) {
    std::uint64_t word0;
    std::uint64_t word1;
    std::uint64_t word2;
    std::memcpy(&word0, digits, 8);
    std::memcpy(&word1, digits + 8, 8);
    std::memcpy(&word2, digits + 16, 8);
    const std::uint64_t integer_values = digit_values(word0);
    const int integer_count = leading_digit_count(integer_values);
    if (integer_count == 8) return ShortRun::kOther;
    const auto stop = static_cast<unsigned char>(word0 >> (8 * integer_count));
    if (stop != '.') {
        if (integer_count == 0 || stop == 'e' || stop == 'E') return ShortRun::kOther;
        mantissa = leading_digits_number(integer_values, integer_count);
        digit_count = integer_count;
        after = digits + integer_count;
        return ShortRun::kInteger;
    }
    // The run without its point: the integer digits stay where they are, every
    // byte after them moves down by one, the first byte of each word filling
    // the top of the word before. (integer_count is below 8, so every shift
    // here is defined.)
    const std::uint64_t integer_mask = (std::uint64_t{1} << (8 * integer_count)) - 1;
    const std::uint64_t values0 =
        digit_values((word0 & integer_mask) | ((word0 >> 8) & ~integer_mask) | (word1 << 56));
    const int count0 = leading_digit_count(values0);
    int count;
    std::uint64_t number;
    if (count0 < 8) {
        if (count0 == 0) return ShortRun::kOther;  // "." or "-.": the general reading rejects it
        count = count0;
        number = leading_digits_number(values0, count0);
    } else {
        const std::uint64_t values1 = digit_values((word1 >> 8) | (word2 << 56));
        const int count1 = leading_digit_count(values1);
        if (count1 < 8) {
            count = 8 + count1;
            number = eight_digits_number(values0) * kSmallPowersOfTen[count1] +
                     leading_digits_number(values1, count1);
        } else {
            const std::uint64_t values2 = digit_values(word2 >> 8);  // its top byte, 0, is no digit
            const int count2 = leading_digit_count(values2);
            if (count2 > kMostSignificantDigits - 16) return ShortRun::kOther;
            count = 16 + count2;
            number = (eight_digits_number(values0) * 100000000 + eight_digits_number(values1)) *
                         kSmallPowersOfTen[count2] +
                     leading_digits_number(values2, count2);
        }
    }
    mantissa = number;
    digit_count = count;
    fraction_count = count - integer_count;
    after = digits + count + 1;  // past the point as well
    return ShortRun::kDecimal;
}

}  // namespace plain_decimal_detail
}  // namespace varnel
