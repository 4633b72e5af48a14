#include "table/engine/decimal/number_conversion.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include <fast_float/fast_float.h>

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

// The most significant digits of a written exponent read here; a cell with more
// goes to the reference. Only a run of about as many digits before or after the
// point brings such a value back into a double's range, so these cells are rare
// and long. fast_float cannot take them: it stops growing an exponent at 2^28
// (it reads "0." followed by 268435455 zeros and "1e2684354560" as 1.0).
constexpr std::ptrdiff_t kMostExponentDigits = 4;

// True when the decimal [digits, end) ends in an exponent of more than
// kMostExponentDigits significant digits.
bool has_long_exponent(const char* digits, const char* end) {
    const char* p = end;
    while (p != digits && plain_decimal_detail::is_digit(p[-1])) --p;
    const char* const exponent_digits = p;
    if (p != digits && (p[-1] == '-' || p[-1] == '+')) --p;
    if (p == digits || (p[-1] != 'e' && p[-1] != 'E')) return false;
    const char* significant = exponent_digits;
    while (significant != end && *significant == '0') ++significant;
    return end - significant > kMostExponentDigits;
}

}  // namespace

namespace plain_decimal_detail {

// Every decimal form, through fast_float: what the word reading below leaves,
// which is rare (more than 19 significant digits, an exponent of five digits or
// more, a result that is not a normal double, a product the rounding step
// leaves undecided). Its answer is taken where it must agree with the
// reference: a normal double above DBL_MIN, or a zero written as one.
// Everything else (a subnormal, an overflow to infinity or an underflow to zero,
// which fast_float returns without an error where the system reports a range
// error; a long exponent) goes back to the reference. fast_float reads no white
// space and no '+', and a hexadecimal number stops at its 'x': the callers have
// ruled out the first two and look for the 'x' after `end`.
bool parse_decimal_with_fast_float(const char* first, const char* digits, const char* last, bool /*negative*/,
                                   double& value, const char*& end) {
    const fast_float::from_chars_result result = fast_float::from_chars(first, last, value);
    if (result.ec != std::errc()) return false;
    if (has_long_exponent(digits, result.ptr)) return false;
    const double magnitude = std::fabs(value);
    // DBL_MIN itself is left out: the system also reports a range error for a
    // text just below it that rounds up to it.
    const bool normal = magnitude > DBL_MIN && magnitude <= DBL_MAX;
    if (!normal && !(value == 0.0 && !has_nonzero_mantissa_digit(digits, result.ptr))) return false;
    end = result.ptr;
    return true;
}

// Every plain decimal that read_short_run leaves: digits read a word at a time
// up to the end of each run. Kept out of line so that the short forms do not
// pay for its registers.
bool parse_decimal_generally(const char* first, const char* digits, const char* last, bool negative,
                             double& value, const char*& end) {
    // Digits, an optional point and digits, read once.
    std::uint64_t mantissa = 0;
    const char* p = read_digits(first, digits, last, mantissa);
    std::ptrdiff_t digit_count = p - digits;
    // An integer below 2^63 (of at most 19 digits, so read exactly): turning it
    // into a double rounds it correctly, to nearest with ties to even, as the
    // reference does. (A digit comes first here: a leading point would stop the
    // run at once.)
    const bool point_follows = p != last && *p == '.';
    const bool exponent_follows = p != last && (*p == 'e' || *p == 'E');
    if (!point_follows && !exponent_follows && digit_count <= kMostSignificantDigits &&
        static_cast<std::int64_t>(mantissa) >= 0) {
        value = with_sign(static_cast<double>(static_cast<std::int64_t>(mantissa)), negative);
        end = p;
        return true;
    }
    std::ptrdiff_t fraction_count = 0;
    if (point_follows) {
        const char* const fraction = p + 1;
        p = read_digits(first, fraction, last, mantissa);
        fraction_count = p - fraction;
        digit_count += fraction_count;
    }
    std::int64_t written = 0;
    if (p != last && (*p == 'e' || *p == 'E')) {
        if (!read_quick_exponent(load_eight(first, p + 1, last), p, written))
            return parse_decimal_with_fast_float(first, digits, last, negative, value, end);
    } else if (digit_count != 0 && digit_count <= kMostExactDigits) {
        value = exact_decimal(mantissa, fraction_count, negative);
        end = p;
        return true;
    }
    if (digit_count == 0) return false;  // "." or "-.": not a number
    // Up to 19 significant digits make the mantissa exactly. Leading zeros (the
    // point among them) add none: shortest round-trip text of small numbers
    // holds 17 digits after a few of them ("0.0009313514963192498").
    if (digit_count > kMostSignificantDigits) {
        for (const char* c = digits; c != last && (*c == '0' || *c == '.'); ++c) digit_count -= *c == '0';
        if (digit_count > kMostSignificantDigits) {
            return parse_decimal_with_fast_float(first, digits, last, negative, value, end);
        }
    }
    if (!nearest_double(mantissa, digit_count, written - fraction_count, negative, value))
        return parse_decimal_with_fast_float(first, digits, last, negative, value, end);
    end = p;
    return true;
}

}  // namespace plain_decimal_detail

ParsedNumber parse_number(std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    double value;
    const char* end;
    if (parse_plain_decimal(first, last, value, end)) {
        // "0x1p3": the decimal reading stops at the 'x' where strtod reads a
        // hexadecimal number.
        const bool hexadecimal = end != last && (*end == 'x' || *end == 'X');
        if (!hexadecimal) return {value, ParseOutcome::kNumber};
    }
    return parse_number_reference(text);
}

}  // namespace varnel
