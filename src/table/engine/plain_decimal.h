// The fast conversion of plain decimals, inline so that the loader's loop over
// cells pays no call for the common ones ("-123.456789", "-2.870597e+00", 17-digit
// shortest round-trip text): see parse_plain_decimal in number_conversion.h.
// Whatever these forms leave is read out of line, in number_conversion.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fast_float/fast_float.h>

// Sixteen bytes at once where the processor has SSE2 vectors (every x86-64
// one); VARNEL_PORTABLE_LANES builds the word-at-a-time reading that other
// processors use, so that it is checked here too, and so does a build with the
// CMake option VARNEL_SIXTEEN_BYTE_RUNS off.
#if defined(__SSE2__) && !defined(VARNEL_PORTABLE_LANES) && !defined(VARNEL_NO_SIXTEEN_BYTE_RUNS)
#define VARNEL_SIXTEEN_BYTE_DECIMALS 1
#include <emmintrin.h>
#endif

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

// The largest count of exponent digits read in one pass: more go the slow way.
inline constexpr int kMostQuickExponentDigits = 4;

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

#if defined(VARNEL_SIXTEEN_BYTE_DECIMALS)

// Sixteen bytes with the first `count` (0 to 16) all ones, the rest zero: a
// window into kLeadingOnes.
alignas(32) inline constexpr unsigned char kLeadingOnes[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};
inline __m128i leading_bytes_mask(int count) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLeadingOnes + 16 - count));
}

// Bit i set when byte i of `bytes` is a decimal digit.
inline unsigned digit_byte_bits(__m128i bytes) {
    const __m128i values = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
    return static_cast<unsigned>(_mm_movemask_epi8(digit));
}

// The number that sixteen digit values (0 to 9, the first in byte 0) spell:
// pairs, then groups of four, then of eight, each step one multiply-add over
// all lanes, and the two groups of eight joined at the end.
inline std::uint64_t sixteen_digits_number(__m128i values) {
    const __m128i pairs =
        _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(values, _mm_set1_epi16(0xff)), _mm_set1_epi16(10)),
                      _mm_srli_epi16(values, 8));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(1 << 16 | 100));  // 100 * first + second
    const __m128i fours16 = _mm_packs_epi32(fours, fours);                       // below 10^4: exact
    const __m128i eights = _mm_madd_epi16(fours16, _mm_set1_epi32(1 << 16 | 10000));
    const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
    return (both & 0xffffffff) * 100000000 + (both >> 32);
}

// read_short_run on sixteen bytes at once: the point found from a mask of
// the digit bytes, taken out by joining the bytes before it with the bytes
// after it (loaded one byte on), and up to sixteen digits of the run made into
// their number in one pass. A run shorter than sixteen digits is read as fifteen
// digits with zeros after it (the number ten to the power of the zeros times
// larger, the power moved into fraction_count), so that its length never
// decides a branch: the length of a decimal varies from cell to cell.
[[gnu::always_inline]] inline ShortRun read_short_run_sixteen(const char* digits, std::uint64_t& mantissa,
                                                              std::ptrdiff_t& digit_count,
                                                              std::ptrdiff_t& fraction_count,
                                                              const char*& after) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits));
    const int integer_count = __builtin_ctz(~digit_byte_bits(bytes));  // bit 16 up is clear: at most 16
    if (integer_count >= 8) return ShortRun::kOther;
    const char stop = digits[integer_count];
    if (stop != '.') {
        // An integer of up to seven digits, read from the first word; anything
        // else the general reading takes.
        if (integer_count == 0 || stop == 'e' || stop == 'E') return ShortRun::kOther;
        const auto word = static_cast<std::uint64_t>(_mm_cvtsi128_si64(bytes));
        mantissa = leading_digits_number(digit_values(word), integer_count);
        digit_count = integer_count;
        after = digits + integer_count;
        return ShortRun::kInteger;
    }
    const __m128i following = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 1));
    const __m128i keep = leading_bytes_mask(integer_count);
    const __m128i run = _mm_or_si128(_mm_and_si128(keep, bytes), _mm_andnot_si128(keep, following));
    const int count = __builtin_ctz(~digit_byte_bits(run) | 0x10000u);
    if (count == 0) return ShortRun::kOther;  // "." or "-.": the general reading rejects it
    const __m128i values = _mm_sub_epi8(run, _mm_set1_epi8('0'));
    if (count < 16) {
        // Fifteen digits, the run's and zeros after it: below 10^15, so a
        // double holds the number exactly, as a run of up to fifteen digits.
        // Read as sixteen with a zero in front (the run moved up a byte; its
        // sixteenth byte, beyond the run, drops out), which takes no division.
        const __m128i run_digits = _mm_and_si128(values, leading_bytes_mask(count));
        mantissa = sixteen_digits_number(_mm_slli_si128(run_digits, 1));
        digit_count = kMostExactDigits;
        fraction_count = kMostExactDigits - integer_count;
        after = digits + count + 1;  // past the point as well
        return ShortRun::kDecimal;
    }
    // Sixteen digits and up to three more, after the point (which lies within
    // the first eight bytes, so the seventeenth digit is at byte 17).
    // Four bytes tell: a fourth digit there is one too many.
    std::uint32_t rest_bytes;
    std::memcpy(&rest_bytes, digits + 17, 4);
    const std::uint64_t rest = digit_values(rest_bytes);  // its zero top bytes read as no digits
    const int rest_count = leading_digit_count(rest);
    if (rest_count > kMostSignificantDigits - 16) return ShortRun::kOther;
    mantissa = sixteen_digits_number(values) * kSmallPowersOfTen[rest_count] +
               static_cast<std::uint64_t>(leading_four_digits_number(rest, rest_count));
    digit_count = 16 + rest_count;
    fraction_count = digit_count - integer_count;
    after = digits + digit_count + 1;
    return ShortRun::kDecimal;
}

#endif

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
#if defined(VARNEL_NO_HAND_READINGS)
    // A build without our readings (VARNEL_HAND_READINGS off): fast_float's
    // from_chars alone, its answers kept where they agree with the reference.
    if (digits == last || !(is_digit(*digits) || *digits == '.')) return false;
    return read_out_of_line(parse_decimal_with_fast_float, first, digits, last, negative, value, end);
#endif
    std::uint64_t mantissa = 0;
    std::ptrdiff_t digit_count = 0;
    std::ptrdiff_t fraction_count = 0;
    const char* p = nullptr;
#if defined(VARNEL_NO_SHORT_RUNS)
    const ShortRun run = ShortRun::kOther;  // VARNEL_SHORT_RUNS off: the general reading takes every cell
#elif defined(VARNEL_SIXTEEN_BYTE_DECIMALS)
    const ShortRun run = last - digits >= kWordReadBytes
                             ? read_short_run_sixteen(digits, mantissa, digit_count, fraction_count, p)
                             : ShortRun::kOther;
#else
    const ShortRun run = last - digits >= kWordReadBytes
                             ? read_short_run(digits, mantissa, digit_count, fraction_count, p)
                             : ShortRun::kOther;
#endif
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
