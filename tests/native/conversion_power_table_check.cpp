// fast_float's table of powers of five holds what the one-pass rounding relies
// on: exact from 5^0 to 5^55, rounded up from 5^-27 to 5^-1; and the power of
// two of 10^q follows from q by the shortcut, over the whole table.
//
//   conversion_power_table_check [doctest options]
#include <cmath>
#include <cstdint>
#include <string>

#include <fast_float/fast_float.h>

#include "native_check.h"
#include "table/engine/decimal/number_conversion.h"

namespace {

using varnel::plain_decimal_detail::Uint128;
using varnel_check::report;
using Powers = fast_float::powers;

// The table's entry for 5^q: its 128 leading bits (the top one set).
Uint128 table_entry(int q) {
    const std::uint64_t* const entry = &Powers::power_of_five_128[2 * (q - Powers::smallest_power_of_five)];
    return static_cast<Uint128>(entry[0]) << 64 | entry[1];
}

// `value` shifted up until its top bit is set.
Uint128 normalized(Uint128 value) {
    while ((value >> 127) == 0) value <<= 1;
    return value;
}

// The 128 leading bits of 1 / 5^n (5^n below 2^64), rounded up: long division
// of a power of two, a bit at a time, until the quotient's top bit is set.
Uint128 reciprocal_rounded_up(std::uint64_t divisor) {
    Uint128 quotient = 0;
    Uint128 remainder = 1;
    while ((quotient >> 127) == 0) {
        remainder <<= 1;
        const bool bit = remainder >= divisor;
        if (bit) remainder -= divisor;
        quotient = quotient << 1 | static_cast<Uint128>(bit);
    }
    return quotient + (remainder != 0 ? 1 : 0);
}

TEST_CASE("the entries for the powers of five from 0 to 55 are exact") {
    Uint128 power = 1;  // 5^q, exact while below 2^128
    for (int q = 0; q <= 55; ++q, power *= 5) {
        if (table_entry(q) != normalized(power))
            report("table entry for 5^" + std::to_string(q) + " is not exact");
    }
}

TEST_CASE("the entries for the powers of five from -1 to -27 are rounded up") {
    std::uint64_t divisor = 5;  // 5^-q
    for (int q = -1; q >= -27; --q, divisor *= 5) {
        if (table_entry(q) != reciprocal_rounded_up(divisor))
            report("table entry for 5^" + std::to_string(q) + " is not rounded up");
    }
}

TEST_CASE("the power of two of ten to the q follows from q by the shortcut over the whole table") {
    for (int q = Powers::smallest_power_of_five; q <= Powers::largest_power_of_five; ++q) {
        // log2(10) to 64 bits: q * log2(10) lies far enough from an integer for
        // every q here that its floor comes out right.
        const auto expected =
            static_cast<std::int64_t>(std::floor(q * 3.321928094887362347870319429489390175865L));
        if (varnel::plain_decimal_detail::floor_log2_power_of_ten(q) != expected)
            report("floor_log2_power_of_ten(" + std::to_string(q) + ") is not floor(q log2 10)");
    }
}

}  // namespace
