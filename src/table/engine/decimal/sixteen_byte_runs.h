// read_short_run on SSE2 vectors, sixteen bytes at once. Exact for the same
// reasons as the word reading: the point is taken out by masks over whole
// bytes, each multiply-add keeps its sums (below 100, 10^4, 10^8) within its
// 16- or 32-bit lane, and a run padded with zeros to fifteen digits stays below
// 10^15, which a double holds, the padding's power of ten moved into the count
// of digits after the point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Sixteen bytes at once where the processor has SSE2 vectors (every x86-64
// one); VARNEL_PORTABLE_LANES builds the word-at-a-time reading that other
// processors use, so that it is checked here too (as a build with the speed
// switch off uses it).
#if defined(__SSE2__) && !defined(VARNEL_PORTABLE_LANES)
#define VARNEL_SIXTEEN_BYTE_LANES 1
#include <emmintrin.h>
#endif

#include "table/engine/decimal/digits.h"
#include "table/engine/decimal/word_runs.h"

namespace varnel {
namespace plain_decimal_detail {

#if defined(VARNEL_SIXTEEN_BYTE_LANES)
inline constexpr bool kSixteenByteLanes = true;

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

#else
// Declared only, for the branch that such a build leaves out.
inline constexpr bool kSixteenByteLanes = false;
ShortRun read_short_run_sixteen(const char* digits, std::uint64_t& mantissa, std::ptrdiff_t& digit_count,
                                std::ptrdiff_t& fraction_count, const char*& after);
#endif

}  // namespace plain_decimal_detail
}  // namespace varnel
