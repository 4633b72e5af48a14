// The rounding of decimals to the nearest double, ties to even: texts whose
// digits fall on or next to a midpoint between two doubles, against the bits
// the C-locale strtod_l gives; then generated decimals of up to about twenty
// digits aimed at the one-pass reading (up to 19 significant digits, rounded by
// the 128-bit product of the digits and a power of five), against the
// reference through the conversion and the loader's fast path.
//
//   conversion_rounding_check [--seed N] [--decimal-cells N] [--cells N] [doctest options]
//
// --decimal-cells is half of --cells unless given.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "conversion_support.h"
#include "conversion_texts.h"
#include "native_check.h"

namespace {

using varnel::ParseOutcome;
using varnel_check::append_digits;
using varnel_check::check_conversion;
using varnel_check::check_fast_path;
using varnel_check::check_hard_cases;
using varnel_check::formatted;
using varnel_check::from_bits;
using varnel_check::mutated;
using varnel_check::pooled_midpoint;
using varnel_check::Rng;
using O = ParseOutcome;

// ---- decimal forms of the one-pass reading -----------------------------------
//
// These generators aim at the one-pass reading: every power of ten it holds,
// the texts programs write for doubles, midpoints, and the bounds of the range.

constexpr std::uint64_t kLargest19Digits = 9'999'999'999'999'999'999ULL;

std::uint64_t power_of_five(int n) {
    std::uint64_t power = 1;
    while (n-- > 0) power *= 5;
    return power;
}

// `digits` (a decimal integer) times 10^exponent, written in one of the ways a
// file may hold it: the point anywhere among the digits or none, zeros in front,
// a sign, the exponent in either case with or without its sign and with leading
// zeros, or no exponent when the point can stand for it.
std::string decimal_with_exponent(Rng& rng, const std::string& digits, long exponent) {
    std::string out = rng.chance(40) ? "-" : "";
    if (rng.chance(10)) out.append(rng.between(1, 4), '0');
    const auto length = static_cast<long>(digits.size());
    // Digits before the point: all of them, none, or anywhere between.
    long whole = length;
    if (rng.chance(60)) whole = rng.chance(20) ? 0 : rng.between(1, static_cast<int>(length));
    std::string body = digits.substr(0, whole);
    if (whole < length || rng.chance(20)) {
        if (whole == 0 && rng.chance(50)) body += '0';
        body += '.';
        body += digits.substr(whole);
        if (rng.chance(10)) body.append(rng.between(1, 3), '0');  // more digits, the same value
    }
    out += body;
    exponent += length - whole;
    if (exponent == 0 && rng.chance(50)) return out;
    out += rng.chance(80) ? 'e' : 'E';
    if (exponent < 0)
        out += '-';
    else if (rng.chance(50))
        out += '+';
    if (rng.chance(15)) out.append(rng.between(1, 3), '0');
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return out;
}

// A finite double anywhere in the range, subnormals included, by its bits;
// often at the edge of a binade or at either end of the range.
double any_finite_double(Rng& rng) {
    const std::uint64_t sign = rng.chance(40) ? 0x8000000000000000ULL : 0;
    std::uint64_t exponent = rng.below(0x7ff);
    std::uint64_t mantissa = rng.next() & 0x000fffffffffffffULL;
    switch (rng.below(8)) {
        case 0: exponent = rng.below(3); break;          // subnormal, around DBL_MIN
        case 1: exponent = 0x7fd + rng.below(2); break;  // around DBL_MAX
        case 2: mantissa = rng.chance(50) ? rng.below(4) : 0x000fffffffffffffULL - rng.below(4); break;
        default: break;
    }
    return from_bits(sign | (exponent << 52) | mantissa);
}

// What programs write for a double: the shortest text that reads back the same
// (std::to_chars, in its general, scientific and fixed forms), %.17g, and %.Ne
// for N from 0 to 20.
std::string written_double(Rng& rng) {
    const double value = any_finite_double(rng);
    char text[512];
    const auto shortest = [&](std::chars_format format) {
        const auto result = std::to_chars(text, text + sizeof text - 1, value, format);
        return std::string(text, result.ptr);
    };
    switch (rng.below(6)) {
        case 0: {
            const auto result = std::to_chars(text, text + sizeof text - 1, value);
            return std::string(text, result.ptr);
        }
        case 1: return shortest(std::chars_format::scientific);
        case 2: return shortest(std::chars_format::fixed);  // up to some 330 digits
        case 3: return formatted("%.*g", 17, value);
        default: return formatted(rng.chance(80) ? "%.*e" : "%.*E", rng.between(0, 20), value);
    }
}

// Midpoints between neighbouring doubles that take at most 19 digits: N * 2^E
// for an odd N of 54 bits, which w * 10^q with w below 10^19 can only be for q
// from -4 to 23. Written exactly they must round to the even neighbour; moved by
// one in the last digit, to the nearer one.
std::string short_halfway_text(Rng& rng) {
    const int q = rng.between(-4, 23);
    std::uint64_t w;
    if (q >= 0) {
        // w * 10^q = (w * 5^q) * 2^q: an odd w with w * 5^q of 54 bits.
        const std::uint64_t five = power_of_five(q);
        const std::uint64_t low = ((std::uint64_t{1} << 53) + five - 1) / five;
        const std::uint64_t high = ((std::uint64_t{1} << 54) - 1) / five;
        w = (low + rng.below(high - low + 1)) | 1;
        if (w > high) w -= 2;
    } else {
        // w = N * 5^-q makes w * 10^q = N * 2^q; N within 19 digits of w.
        const std::uint64_t five = power_of_five(-q);
        const std::uint64_t low = std::uint64_t{1} << 53;
        const std::uint64_t high = std::min((std::uint64_t{1} << 54) - 1, kLargest19Digits / five);
        std::uint64_t odd = (low + rng.below(high - low + 1)) | 1;
        if (odd > high) odd -= 2;
        w = odd * five;
    }
    while (rng.chance(30) && w <= kLargest19Digits / 2) w *= 2;  // a midpoint one binade up
    switch (rng.below(4)) {
        case 0: ++w; break;
        case 1: --w; break;
        default: break;
    }
    long exponent = q;
    // The same value with more digits and a smaller exponent.
    while (rng.chance(25) && w <= kLargest19Digits / 10) {
        w *= 10;
        --exponent;
    }
    return decimal_with_exponent(rng, std::to_string(w), exponent);
}

// An exact midpoint from the pool cut to 16 to 20 significant digits: just
// below it, or with the last digit raised, just above it. Across the range and
// at its ends (half the smallest subnormal, the bound of the normal range, the
// overflow threshold).
std::string near_midpoint_text(Rng& rng) {
    const std::string& midpoint = pooled_midpoint(rng);  // "d.ddd...e+X"
    const std::size_t e = midpoint.find('e');
    std::string digits = midpoint.substr(0, 1) + midpoint.substr(2, e - 2);
    const auto written = std::strtol(midpoint.c_str() + e + 1, nullptr, 10);
    const std::size_t keep = static_cast<std::size_t>(rng.between(16, 20));
    if (digits.size() > keep) {
        digits.resize(keep);
        if (rng.chance(50) && digits.back() != '9') ++digits.back();
    }
    return decimal_with_exponent(rng, digits, written - static_cast<long>(digits.size()) + 1);
}

// A mantissa of 1 to 20 digits (runs of nines and zeros among them) at a power
// of ten from below the subnormals to past the overflow threshold: every power
// of five the one-pass reading holds, and the bounds on either side.
std::string scaled_mantissa_text(Rng& rng) {
    std::string digits;
    digits += static_cast<char>('1' + rng.below(9));
    append_digits(rng, digits, rng.chance(70) ? rng.between(0, 18) : 19);
    const long power = rng.between(-350, 315);  // of the leading digit
    return decimal_with_exponent(rng, digits, power - static_cast<long>(digits.size()) + 1);
}

std::string decimal_form_text(Rng& rng) {
    std::string text;
    switch (rng.below(8)) {
        case 0:
        case 1:
        case 2: text = written_double(rng); break;
        case 3:
        case 4: text = scaled_mantissa_text(rng); break;
        case 5:
        case 6: text = short_halfway_text(rng); break;
        default: text = near_midpoint_text(rng); break;
    }
    if (rng.chance(5)) text = mutated(rng, std::move(text));
    return text;
}

TEST_CASE("ties go to the even mantissa and any digit past the tie decides") {
    check_hard_cases({
        {"9007199254740993", O::kNumber, 0x4340000000000000},
        {"9007199254740995", O::kNumber, 0x4340000000000002},
        {"9007199254740993.0000000000000001", O::kNumber, 0x4340000000000001},
        {"1.00000000000000011102230246251565404236316680908203125", O::kNumber, 0x3ff0000000000000},
        {"1.00000000000000011102230246251565404236316680908203124", O::kNumber, 0x3ff0000000000000},
        {"1.00000000000000011102230246251565404236316680908203126", O::kNumber, 0x3ff0000000000001},
    });
}

TEST_CASE("up to nineteen digits, read in one pass, round as the C library does") {
    // Midpoints that so few digits can spell (10^23 is one), texts programs
    // write, leading zeros past 19 digits in all, and the ends of the normal
    // range; then 20 digits, one more than that reading takes.
    check_hard_cases({
        {"1e23", O::kNumber, 0x44b52d02c7e14af6},
        {"4503599627370497.5", O::kNumber, 0x4330000000000002},
        {"4503599627370496.5", O::kNumber, 0x4330000000000000},
        {"12345678901234567", O::kNumber, 0x4345ee2a2eb5a5c4},
        {"9999999999999999999", O::kNumber, 0x43e158e460913d00},
        {"-1.234567e+02", O::kNumber, 0xc05edd3a92a30553},
        {"1.2345678901234567e-05", O::kNumber, 0x3ee9e409302678ba},
        {"0.0009313514963192498", O::kNumber, 0x3f4e84be1bdff29e},
        {"7.0e-0005", O::kNumber, 0x3f12599ed7c6fbd2},
        {"1e-0300", O::kNumber, 0x01a56e1fc2f8f359},
        {"1234567890123456789e-310", O::kNumber, 0x0353b645d21b13a5},
        {"1.797693134862315807e308", O::kNumber, 0x7fefffffffffffff},
        {"1.797693134862315808e308", O::kOutOfRange, 0x7ff0000000000000},
        {"2.225073858507201136e-308", O::kOutOfRange, 0x000fffffffffffff},
        {"2.225073858507201137e-308", O::kOutOfRange, 0x0010000000000000},
        {"18446744073709551615", O::kNumber, 0x43f0000000000000},
    });
}

TEST_CASE("more than seventeen significant digits round as the C library does") {
    check_hard_cases({
        {"0.1000000000000000055511151231257827", O::kNumber, 0x3fb999999999999a},
        {"123456789012345678901234567890", O::kNumber, 0x45f8ee90ff6c373e},
        {"3.14159265358979323846264338327950288", O::kNumber, 0x400921fb54442d18},
        {"00000000000000000000000000001", O::kNumber, 0x3ff0000000000000},
        {"-00.00100e+0003", O::kNumber, 0xbff0000000000000},
    });
}

// The shortest and %.17g text of doubles over the whole range, %.Ne for N up to
// 20, midpoints between doubles and texts just off them, mantissas of up to 20
// digits at every power of ten, written with points, zeros and exponents of
// every kind.
TEST_CASE("generated decimals of up to about twenty digits convert as the reference does") {
    // Half as many as the generated texts unless given: the valgrind run,
    // which asks for fewer of those, gets fewer of these too.
    Rng decimal_rng = varnel_check::generator(0x646563696d616c73ULL);
    for (long i = 0, n = varnel_check::option("--decimal-cells", varnel_check::cells() / 2); i < n; ++i) {
        const std::string text = decimal_form_text(decimal_rng);
        check_conversion(text);
        check_fast_path(text, decimal_rng.chance(50) ? "," + decimal_form_text(decimal_rng) : std::string());
    }
}

}  // namespace
