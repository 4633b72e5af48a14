// The rounding step: a mantissa read exactly and a power of ten made into the
// nearest double. Exact because up to 15 digits and a power of ten up to 10^22
// are each a double exactly, so one IEEE multiplication or division rounds
// their true quotient or product once, correctly; beyond that, the 128-bit
// product with the leading bits of 5^q rounds correctly wherever its low bits
// settle the carry, and the rare case they cannot settle goes to the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fast_float/fast_float.h>

#include "table/engine/decimal/digits.h"

namespace varnel {
namespace plain_decimal_detail {

// `magnitude` with the sign bit set when `negative`, without a branch: the sign
// of a data column is as good as random, and a mispredicted branch costs more
// than parsing the digits.
inline double with_sign(double magnitude, bool negative) {
    std::uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    bits |= static_cast<std::uint64_t>(negative) << 63;
    std::memcpy(&magnitude, &bits, sizeof bits);
    return magnitude;
}

__extension__ typedef unsigned __int128 Uint128;

// floor(q * log2(10)): the power of two of the largest one not above 10^q, for
// every q of the table of powers of five (the conversion check holds it to that).
constexpr std::int64_t floor_log2_power_of_ten(std::int64_t q) { return (217706 * q) >> 16; }

inline constexpr int kExponentBias = 1023;
inline constexpr int kSignificandBits = 52;  // stored, without the leading 1

// The bits of the double nearest to w * 10^q (w non-zero, below 2^64) by the
// method of Michael Eisel and Daniel Lemire ("Number Parsing at a Gigabyte per
// Second", Software: Practice and Experience 51(8), 2021): w, shifted to fill 64
// bits, times the 128 leading bits of 5^q (fast_float's table), of which the
// top bits give the significand and the rounding bit, and the power of two
// follows from q. The 64-bit product with the top half of 5^q decides unless
// its low bits lie so close to a carry that the truncated rest could change the
// result; then the product with the bottom half is added. Noble Mushtak and
// Lemire ("Fast Number Parsing Without Fallback", 2023) showed that this always
// decides for 64-bit mantissas; the remaining case the method cannot settle by
// its own reasoning is still sent back here rather than trusted.
//
// fast_float's own step (compute_float) does the same work, but in the
// loader's loop, inlined or not, it made every form of cell slower in the
// conversion bench, the short decimals that never reach it included: this one
// keeps its branches and registers in check.
//
// False when undecided, and whenever the reference must give the value and the
// range error: a value below DBL_MIN (judged before rounding, so that a text
// just below DBL_MIN that rounds up to it is included: the system may count it
// as a range error), and overflow. True otherwise, with `bits` those of a
// normal double.
[[gnu::always_inline]] inline bool nearest_double_bits(std::uint64_t w, std::int64_t q, std::uint64_t& bits) {
    using Powers = fast_float::powers;
    if (q < Powers::smallest_power_of_five || q > Powers::largest_power_of_five) return false;
    const int leading_zeros = __builtin_clzll(w);
    w <<= leading_zeros;
    const std::uint64_t* const power = &Powers::power_of_five_128[2 * (q - Powers::smallest_power_of_five)];
    const Uint128 product = static_cast<Uint128>(w) * power[0];
    std::uint64_t high = static_cast<std::uint64_t>(product >> 64);
    std::uint64_t low = static_cast<std::uint64_t>(product);
    // The significand and the rounding bit are the top 54 bits of `high`, below
    // its leading 1 at bit 62 or 63: its low 9 bits lie below them. Only when
    // they are all ones can the missing rest (less than one unit of `high`)
    // carry into the result.
    constexpr std::uint64_t kBelowRoundingBit = 0x1ff;
    if ((high & kBelowRoundingBit) == kBelowRoundingBit) {
        const auto rest = static_cast<std::uint64_t>((static_cast<Uint128>(w) * power[1]) >> 64);
        low += rest;
        high += low < rest;
        // Still one short of a carry: what remains missing (less than two units
        // of `low`) may add one more. Up to 5^55 the table is exact, and down to
        // 5^-27 it is rounded up so that the product is never below the exact
        // one: a carry cannot be missed there.
        if (low == ~std::uint64_t{0} && (q < -27 || q > 55)) return false;
    }
    const int top_bit = static_cast<int>(high >> 63);
    const int shift = top_bit + 9;
    std::uint64_t significand = high >> shift;  // 54 bits: 53 and the rounding bit
    std::int64_t exponent = floor_log2_power_of_ten(q) + 63 + top_bit - leading_zeros + kExponentBias;
    if (exponent <= 0) return false;
    // Exactly halfway between two doubles, with an even one below: round down.
    // Only for 10^-4 to 10^23 can w * 10^q be a halfway point: below, 5^-q would
    // have to divide w and leave 54 bits; above, 5^q alone has more than 54.
    // There the product is exact (or a unit above it, for q < 0) and shows it.
    // (Tested without branches: for small q the product often ends in zero bits,
    // and the first tests alone would be taken at random. The range of q is the
    // same for a whole column of like numbers, so that one is a branch.)
    if (q >= -4 && q <= 23) {
        const bool halfway = (low <= 1) & ((significand & 3) == 1) & ((significand << shift) == high);
        significand &= ~static_cast<std::uint64_t>(halfway);
    }
    significand = (significand + (significand & 1)) >> 1;
    if (significand >> (kSignificandBits + 1) != 0) {  // rounded up to the next power of two
        significand >>= 1;
        ++exponent;
    }
    if (exponent >= 0x7ff) return false;
    bits = static_cast<std::uint64_t>(exponent) << kSignificandBits |
           (significand & ((std::uint64_t{1} << kSignificandBits) - 1));
    return true;
}

// Stores the double with `bits` (and the sign) in `value`.
inline void set_bits(double& value, std::uint64_t bits, bool negative) {
    bits |= static_cast<std::uint64_t>(negative) << 63;
    std::memcpy(&value, &bits, sizeof value);
}

// The common short form: no exponent and at most 15 digits, `fraction_count`
// of them after the point. The mantissa and the power of ten are exact doubles,
// and one correctly rounded division gives the correctly rounded result (a zero
// mantissa an exact zero).
inline double exact_decimal(std::uint64_t mantissa, std::ptrdiff_t fraction_count, bool negative) {
    const auto exact = static_cast<double>(static_cast<std::int64_t>(mantissa));
    return with_sign(exact / kExactPowersOfTen[fraction_count], negative);
}

// The double nearest to mantissa * 10^exponent, for an exactly read mantissa
// of `digit_count` (at most 19) significant digits. False when the reference
// must decide.
[[gnu::always_inline]] inline bool nearest_double(std::uint64_t mantissa, std::ptrdiff_t digit_count,
                                                  std::int64_t exponent, bool negative, double& value) {
    if (digit_count <= kMostExactDigits && exponent >= -kLargestExactPowerOfTen &&
        exponent <= kLargestExactPowerOfTen) {
        // An exact mantissa and an exact power of ten, as in exact_decimal. The
        // power multiplies or divides by the sign of the exponent, which is as
        // good as random in a column of %e text. So both operations are done,
        // one of them by 1: the result is the same, and takes no branch.
        const std::int64_t up = exponent > 0 ? exponent : 0;
        const std::int64_t down = exponent < 0 ? -exponent : 0;
        const auto exact = static_cast<double>(static_cast<std::int64_t>(mantissa));
        value = with_sign(exact * kExactPowersOfTen[up] / kExactPowersOfTen[down], negative);
        return true;
    }
    if (mantissa == 0) {
        value = with_sign(0.0, negative);  // an exact zero whatever the exponent
        return true;
    }
    std::uint64_t bits;
    if (!nearest_double_bits(mantissa, exponent, bits)) return false;
    set_bits(value, bits, negative);
    return true;
}

}  // namespace plain_decimal_detail
}  // namespace varnel
