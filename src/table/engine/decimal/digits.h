// The digit primitives of the plain-decimal reading: digit tests and runs
// eight bytes at a time, and the constants that bound an exact reading. Exact
// because the digits are integers and every partial number (a pair below 100,
// four digits below 10^4, eight below 10^8) fits the lane that holds it, so no
// carry crosses into a neighbour; a run of up to 19 digits fits in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varnel {
namespace plain_decimal_detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every power of ten that a double holds exactly.
inline constexpr double kExactPowersOfTen[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};
inline constexpr int kLargestExactPowerOfTen = 22;
// Up to 15 decimal digits always make an integer below 2^53: a double holds it.
inline constexpr std::ptrdiff_t kMostExactDigits = 15;
// Up to 19 decimal digits always fit in 64 bits.
inline constexpr std::ptrdiff_t kMostSignificantDigits = 19;

// Eight bytes at a time: the common cell ("-123.456789") is a few digits, a
// point and a few digits. Finding the length of each digit run with one mask
// instead of a loop saves the branch mispredictions of runs of varying length.
//
// Turning eight digit bytes into their number with three multiply-and-shift
// steps (pairs, then quadruples, then the whole) is the SWAR technique that
// Wojciech Muła described and that Daniel Lemire's simdjson and fast_float
// libraries use as parse_eight_digits_unrolled; the digit test by masks comes
// from the same family of byte-parallel tricks (Hacker's Delight, ch. 6).

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the eight-byte digit reading assumes little-endian words");

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;

// The eight bytes from `p` as a little-endian word, bytes at or past `last`
// reading as 0 (not a digit); never reads outside [first, last). One plain load
// whenever eight bytes are there or [first, last) holds eight bytes ending at
// `last`; otherwise (a short cell delimited exactly) two overlapping loads of
// four, or three single bytes, without a loop over the bytes whose exit would
// be mispredicted as cell lengths vary. (Building the word through memory piece
// by piece would stall the load that reads it back.)
inline std::uint64_t load_eight(const char* first, const char* p, const char* last) {
    const std::size_t available = static_cast<std::size_t>(last - p);
    std::uint64_t word = 0;
    if (available >= 8) {
        std::memcpy(&word, p, 8);
    } else if (available != 0 && last - first >= 8) {
        std::memcpy(&word, last - 8, 8);
        word >>= 8 * (8 - available);
    } else if (available >= 4) {
        std::uint32_t low;
        std::uint32_t high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, last - 4, 4);
        word = low | static_cast<std::uint64_t>(high) << (8 * (available - 4));
    } else if (available != 0) {
        const auto byte = [p](std::size_t i) {
            return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        };
        word = byte(0) | byte(available / 2) | byte(available - 1);
    }
    return word;
}

// `word` with '0' taken from every byte: digits become 0..9, all else 10 or more.
inline std::uint64_t digit_values(std::uint64_t word) { return word ^ (kEveryByte * '0'); }

// How many of the first bytes are digits, 0 to 8.
inline int leading_digit_count(std::uint64_t values) {
    // A byte of 10 or more gets its high bit set: from the sum when below 0x80,
    // from itself when 0x80 or more. Such a byte may carry into the next one and
    // spoil that byte's bit, but only above a byte already found not a digit.
    const std::uint64_t non_digits = ((values + kEveryByte * (0x80 - 10)) | values) & (kEveryByte * 0x80);
    return non_digits == 0 ? 8 : __builtin_ctzll(non_digits) >> 3;
}

// The number that eight digit bytes spell, the first in the lowest byte.
inline std::uint64_t eight_digits_number(std::uint64_t values) {
    values = values * 10 + (values >> 8);  // pairs of digits
    return (((values & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((values >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

// The number that the first `count` (0 to 7) digit bytes of `values` spell.
inline std::uint64_t leading_digits_number(std::uint64_t values, int count) {
    // Dropping the bytes after the run and shifting the run to the top leaves
    // leading zero digits in front of it: an eight-digit number of equal value.
    // (Two shifts, so that a count of 0 shifts everything out without an
    // undefined shift by 64.)
    return eight_digits_number((values << (8 * (7 - count))) << 8);
}

// The number that the first `count` (0 to 4) digit bytes of `values` spell,
// as leading_digits_number does it for eight but in two steps for four: an
// exponent, or the last digits of a long decimal. (Shifted as 64 bits, so that
// a count of 0 shifts everything out of the low four bytes.)
inline std::int64_t leading_four_digits_number(std::uint64_t values, int count) {
    std::uint32_t digits = static_cast<std::uint32_t>(values << (8 * (4 - count)));
    digits = digits * 10 + (digits >> 8);  // pairs of digits in bytes 0 and 2
    return static_cast<std::int64_t>((digits & 0xff) * 100 + ((digits >> 16) & 0xff));
}

inline constexpr std::uint64_t kSmallPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// Reads the run of digits at `p` (possibly empty) into `mantissa`: each digit
// appended as mantissa * 10 + digit, modulo 2^64 (exact while the mantissa holds
// at most 19 significant digits). Returns the end of the run.
inline const char* read_digits(const char* first, const char* p, const char* last, std::uint64_t& mantissa) {
    for (;;) {
        const std::uint64_t values = digit_values(load_eight(first, p, last));
        const int count = leading_digit_count(values);
        if (count < 8) {
            mantissa = mantissa * kSmallPowersOfTen[count] + leading_digits_number(values, count);
            return p + count;
        }
        mantissa = mantissa * 100000000 + eight_digits_number(values);
        p += 8;
    }
}

}  // namespace plain_decimal_detail
}  // namespace varnel
