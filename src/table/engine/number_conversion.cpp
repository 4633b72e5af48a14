#include "table/engine/number_conversion.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

namespace varnel {
namespace {

locale_t new_c_locale() {
    const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    if (locale == locale_t{}) {
        // Only memory can really run out here: the "C" locale is built in. A null
        // locale object must never reach strtod_l.
        if (errno == ENOMEM) throw std::bad_alloc();
        throw std::system_error(errno, std::generic_category(), "newlocale(LC_ALL_MASK, \"C\")");
    }
    return locale;
}

locale_t c_numeric_locale() {
    // Created at first use and kept for the life of the process. When creating it
    // throws, nothing is kept and the next use tries again.
    static const locale_t locale = new_c_locale();
    return locale;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when the mantissa digits of a parsed decimal (before any exponent) hold a
// non-zero digit, i.e. a zero result came from underflow rather than from "0".
bool has_nonzero_mantissa_digit(const char* first, const char* last) {
    for (; first != last && *first != 'e' && *first != 'E'; ++first) {
        if (*first >= '1' && *first <= '9') return true;
    }
    return false;
}

ParsedNumber reference_on_terminated(const char* text) {
    const locale_t locale = c_numeric_locale();
    const int saved_errno = errno;
    errno = 0;
    char* end = nullptr;
    const double value = strtod_l(text, &end, locale);
    const int parse_errno = errno;
    errno = saved_errno;
    if (end == text) return {0.0, ParseOutcome::kNoNumber};
    if (parse_errno == ERANGE) return {value, ParseOutcome::kOutOfRange};
    return {value, ParseOutcome::kNumber};
}

}  // namespace

ParsedNumber parse_number_reference(std::string_view text) {
    // strtod_l needs a terminated string. Short cells use a stack buffer; only a
    // cell longer than that pays for a heap copy.
    char small[256];
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
        return reference_on_terminated(small);
    }
    const std::string copy(text);
    return reference_on_terminated(copy.c_str());
}

namespace {

// Every power of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};
constexpr int kLargestExactPowerOfTen = 22;
constexpr std::uint64_t kLargestExactInteger = std::uint64_t{1} << 53;
// Up to 19 decimal digits always fit in 64 bits.
constexpr int kMostAccumulatedDigits = 19;
// The largest written exponent (in magnitude) read here; a cell with a larger
// one goes to the reference. Only a run of about as many digits before or after
// the point brings such a value back into a double's range, so these cells are
// rare and long. std::from_chars cannot take them either: how far it reads an
// exponent exactly is the library's own affair, and libstdc++'s stops at about
// 2^28 (it reads "0." followed by 268435455 zeros and "1e2684354560" as 1.0).
constexpr std::int64_t kLargestReadExponent = 9999;

// The general decimal case, through std::from_chars: any digit count, any exponent.
bool parse_decimal_with_from_chars(const char* first, const char* digits, const char* last, double& value,
                                   const char*& end) {
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec != std::errc()) return false;
    end = result.ptr;
    const double magnitude = std::fabs(value);
    // DBL_MIN itself is left out: the system also reports a range error for a
    // text just below it that rounds up to it.
    if (magnitude > DBL_MIN && magnitude <= DBL_MAX) return true;
    // Subnormal, overflow or underflow to zero: the reference decides both the
    // value and whether the system counts it as a range error.
    return value == 0.0 && !has_nonzero_mantissa_digit(digits, end);
}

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

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;

// The eight bytes from `p` as a little-endian word, bytes at or past `last`
// reading as 0 (not a digit); never reads outside [first, last). One plain load
// whenever eight bytes are there or [first, last) holds eight bytes ending at
// `last`: building the word through memory piece by piece would stall the load
// that reads it back.
std::uint64_t load_eight(const char* first, const char* p, const char* last) {
    const std::size_t available = static_cast<std::size_t>(last - p);
    std::uint64_t word = 0;
    if (available >= 8) {
        std::memcpy(&word, p, 8);
    } else if (available != 0 && last - first >= 8) {
        std::memcpy(&word, last - 8, 8);
        word >>= 8 * (8 - available);
    } else {
        for (std::size_t i = 0; i < available; ++i) {
            word |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        }
    }
    return word;
}

// `word` with '0' taken from every byte: digits become 0..9, all else 10 or more.
std::uint64_t digit_values(std::uint64_t word) { return word ^ (kEveryByte * '0'); }

// How many of the first bytes are digits, 0 to 8.
int leading_digit_count(std::uint64_t values) {
    // A byte of 10 or more gets its high bit set; no carry crosses bytes.
    const std::uint64_t low_bits = values & (kEveryByte * 0x7f);
    const std::uint64_t non_digits = ((low_bits + kEveryByte * (0x80 - 10)) | values) & (kEveryByte * 0x80);
    return non_digits == 0 ? 8 : __builtin_ctzll(non_digits) >> 3;
}

// The number that the first `count` (0 to 7) digit bytes of `values` spell.
std::uint64_t leading_digits_number(std::uint64_t values, int count) {
    // Dropping the bytes after the run and shifting the run to the top leaves
    // leading zero digits in front of it: an eight-digit number of equal value.
    // (Two shifts, so that a count of 0 shifts everything out without an
    // undefined shift by 64.)
    values = (values << (8 * (7 - count))) << 8;
    values = values * 10 + (values >> 8);  // pairs of digits
    values = (((values & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
              (((values >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
             32;
    return values;
}

constexpr std::uint64_t kSmallPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// `magnitude` with the sign bit set when `negative`, without a branch: the sign
// of a data column is as good as random, and a mispredicted branch costs more
// than parsing the digits.
double with_sign(double magnitude, bool negative) {
    std::uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    bits |= static_cast<std::uint64_t>(negative) << 63;
    std::memcpy(&magnitude, &bits, sizeof bits);
    return magnitude;
}

// Applies a power of ten (|exponent| <= 22) to an integer of at most 2^53: both
// are exact doubles, so one correctly rounded IEEE multiplication or division
// gives the correctly rounded result, a normal number (1e-22 to 2^53 * 1e22).
double scale_exactly(std::uint64_t mantissa, std::int64_t exponent) {
    const double magnitude = static_cast<double>(mantissa);
    return exponent < 0 ? magnitude / kExactPowersOfTen[-exponent] : magnitude * kExactPowersOfTen[exponent];
}

// The common short form: up to seven digits, an optional point and up to seven
// digits, no exponent after them. False when the text is anything else; the
// general reading then starts over. Lengths of the digit runs vary from cell to
// cell, so they are found with masks rather than loops that branch per digit.
inline bool parse_short_decimal(const char* first, const char* digits, const char* last, bool negative,
                                double& value, const char*& end) {
    const char* p = digits;
    const std::uint64_t whole_values = digit_values(load_eight(first, p, last));
    const int whole_count = leading_digit_count(whole_values);
    if (whole_count == 8) return false;
    std::uint64_t mantissa = leading_digits_number(whole_values, whole_count);
    p += whole_count;
    int fraction_count = 0;
    if (p != last && *p == '.') {
        ++p;
        const std::uint64_t fraction_values = digit_values(load_eight(first, p, last));
        fraction_count = leading_digit_count(fraction_values);
        if (fraction_count == 8 || whole_count + fraction_count == 0) return false;
        mantissa = mantissa * kSmallPowersOfTen[fraction_count] +
                   leading_digits_number(fraction_values, fraction_count);
        p += fraction_count;
    }
    if (p != last && (*p == 'e' || *p == 'E')) return false;
    // At most 14 digits: below 2^53, an exact double; so is the power of ten,
    // and one correctly rounded division gives the correctly rounded result.
    // (A zero mantissa gives an exact zero.)
    value = with_sign(static_cast<double>(mantissa) / kExactPowersOfTen[fraction_count], negative);
    end = p;
    return true;
}

// Every other decimal form: any digit count, an exponent. Kept out of line so
// that the short form above stays a small function.
[[gnu::noinline]] bool parse_long_decimal(const char* first, const char* digits, const char* last,
                                          bool negative, double& value, const char*& end) {
    // Read the form strtod accepts: digits, an optional point and digits (at
    // least one digit in all), then an exponent only when a digit follows the
    // 'e' and its sign. Meanwhile collect up to 19 significant digits.
    std::uint64_t mantissa = 0;
    int accumulated = 0;
    bool too_many_digits = false;
    std::int64_t exponent = 0;
    const auto take_digit = [&](char c, bool in_fraction) {
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (mantissa == 0 && digit == 0) {
            // A leading zero adds no significant digit.
        } else if (accumulated < kMostAccumulatedDigits) {
            mantissa = mantissa * 10 + digit;
            ++accumulated;
        } else {
            too_many_digits = true;
            return;
        }
        if (in_fraction) --exponent;
    };
    const char* p = digits;
    while (p != last && is_digit(*p)) take_digit(*p++, false);
    bool any_digit = p != digits;
    if (p != last && *p == '.') {
        const char* const fraction = ++p;
        while (p != last && is_digit(*p)) take_digit(*p++, true);
        any_digit = any_digit || p != fraction;
    }
    if (!any_digit) return false;  // "." or "-.": not a number
    std::int64_t written = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        const bool exponent_negative = q != last && *q == '-';
        if (q != last && (*q == '-' || *q == '+')) ++q;
        if (q != last && is_digit(*q)) {
            for (; q != last && is_digit(*q); ++q) {
                // Once past the largest exponent read here, only that fact
                // matters: stop growing rather than overflow.
                if (written <= kLargestReadExponent) written = written * 10 + (*q - '0');
            }
            if (exponent_negative) written = -written;
            p = q;
        }
    }
    if (mantissa == 0) {
        value = negative ? -0.0 : 0.0;  // an exact zero whatever the exponent
        end = p;
        return true;
    }
    // Out of range, unless a run of digits about as long makes up for it: the
    // reference decides.
    if (written < -kLargestReadExponent || written > kLargestReadExponent) return false;
    exponent += written;
    if (too_many_digits) return parse_decimal_with_from_chars(first, digits, last, value, end);
    if (mantissa > kLargestExactInteger || exponent < -kLargestExactPowerOfTen ||
        exponent > kLargestExactPowerOfTen) {
        return parse_decimal_with_from_chars(first, digits, last, value, end);
    }
    const double magnitude = scale_exactly(mantissa, exponent);
    value = negative ? -magnitude : magnitude;
    end = p;
    return true;
}

}  // namespace

bool parse_plain_decimal(const char* first, const char* last, double& value, const char*& end) {
    // Only what starts like a plain decimal: an optional '-', then a digit or a
    // point. White space, '+', words and the like go to the reference.
    const bool negative = first != last && *first == '-';
    const char* const digits = first + static_cast<std::size_t>(negative);
    if (digits == last || !(is_digit(*digits) || *digits == '.')) return false;
    if (parse_short_decimal(first, digits, last, negative, value, end)) return true;
    return parse_long_decimal(first, digits, last, negative, value, end);
}

ParsedNumber parse_number(std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    double value;
    const char* end;
    if (parse_plain_decimal(first, last, value, end)) {
        // "0x1p3": from_chars stops at the 'x' where strtod reads a hexadecimal number.
        const bool hexadecimal = end != last && (*end == 'x' || *end == 'X');
        if (!hexadecimal) return {value, ParseOutcome::kNumber};
    }
    return parse_number_reference(text);
}

}  // namespace varnel
