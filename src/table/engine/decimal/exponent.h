// The exponent of a plain decimal, read in one pass. Exact because an exponent
// of at most four digits is a small integer read digit by digit, its sign
// applied as a two's-complement negation: it is the written exponent itself
// (a longer one goes to fast_float's reading).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "table/engine/decimal/digits.h"

namespace varnel {
namespace plain_decimal_detail {

// The largest count of exponent digits read in one pass: more go the slow way.
inline constexpr int kMostQuickExponentDigits = 4;

// Reads the exponent of a decimal at `p`, an 'e' or 'E': only when a digit
// follows it and its sign. The bytes after the 'e' are read at once and the sign
// taken off them without a branch: in a column of %e text it is as good as
// random. False for more than kMostQuickExponentDigits digits (fast_float's
// reading decides); otherwise `written` holds the exponent (0 when there is none) and
// `p` points past it.
// `word`: the eight bytes after the 'e' (see load_eight).
[[gnu::always_inline]] inline bool read_quick_exponent(std::uint64_t word, const char*& p,
                                                       std::int64_t& written) {
    const auto sign = static_cast<unsigned char>(word);
    const bool exponent_negative = sign == '-';
    // The form that %e and shortest round-trip text write ("e+05", "e-12"): a
    // sign, two digits, then no third digit. Byte 0 of `four` is the sign,
    // bytes 1 to 3 the values of the digits (10 or more for a byte that is none).
    // In a column of such text every cell takes this branch.
    const auto four = static_cast<std::uint32_t>(word) ^ 0x30303000u;
    const bool two_digits = (((four + 0x00767600u) | four) & 0x00808000u) == 0 && (four >> 24) > 9;
    if (two_digits && (exponent_negative || sign == '+')) {
        const auto magnitude = static_cast<std::int64_t>(((four >> 8) & 0xff) * 10 + ((four >> 16) & 0xff));
        const std::int64_t flip = -static_cast<std::int64_t>(exponent_negative);
        written = (magnitude ^ flip) - flip;
        p += 4;
        return true;
    }
    const int sign_length = static_cast<int>(exponent_negative) | static_cast<int>(sign == '+');
    const std::uint64_t values = digit_values(word >> (8 * sign_length));
    const int count = leading_digit_count(values);
    if (count > kMostQuickExponentDigits) return false;
    if (count != 0) {
        const std::int64_t magnitude = leading_four_digits_number(values, count);
        // Negated without a branch: (m ^ -1) + 1 is -m, (m ^ 0) - 0 is m.
        const std::int64_t flip = -static_cast<std::int64_t>(exponent_negative);
        written = (magnitude ^ flip) - flip;
        p += 1 + sign_length + count;
    }
    return true;
}

}  // namespace plain_decimal_detail
}  // namespace varnel
