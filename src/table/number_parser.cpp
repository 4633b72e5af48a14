#include "table/number_parser.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace varnel {
namespace {

locale_t c_numeric_locale() {
    // Created once and kept for the life of the process.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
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
    const int saved_errno = errno;
    errno = 0;
    char* end = nullptr;
    const double value = strtod_l(text, &end, c_numeric_locale());
    const int parse_errno = errno;
    errno = saved_errno;
    if (end == text) return {0.0, ParseOutcome::kNotANumber};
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

bool parse_plain_decimal(const char* first, const char* last, double& value, const char*& end) {
    // Only what starts like a plain decimal: an optional '-', then a digit or a
    // point. White space, '+', words and the like go to the reference.
    const char* digits = first != last && *first == '-' ? first + 1 : first;
    if (digits == last || !(is_digit(*digits) || *digits == '.')) return false;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec != std::errc()) return false;
    end = result.ptr;
    const double magnitude = std::fabs(value);
    if (magnitude >= DBL_MIN && magnitude <= DBL_MAX) return true;
    // Subnormal, overflow or underflow to zero: the reference decides both the
    // value and whether the system counts it as a range error.
    return value == 0.0 && !has_nonzero_mantissa_digit(digits, end);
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
