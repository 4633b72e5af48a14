// Differential check of the number conversion and of the loader's inline fast path.
//
//   0. fast_float's table of powers of five holds what the rounding relies on:
//      exact from 5^0 to 5^55, rounded up from 5^-27 to 5^-1; and the power of
//      two of 10^q follows from q by the shortcut, over the whole table.
//   1. A table of hard cases with the outcome and bits that the C-locale strtod_l
//      gives, checked against both the fast conversion and the reference.
//   2. Millions of generated and mutated texts through `parse_number` and
//      `parse_number_reference`: same outcome class, same bits for a number.
//      `parse_plain_decimal`, which the loader calls from a cell's start to the
//      line's end, must also agree with the reference on the prefix it claims.
//      Then half as many decimals of up to about 20 digits the same way, aimed at
//      the one-pass reading and its rounding: the shortest and %.17g text of
//      doubles over the whole range, %.Ne for N up to 20, midpoints between
//      doubles and texts just off them, mantissas of up to 20 digits at every
//      power of ten, written with points, zeros and exponents of every kind.
//      Then some hundreds of long cells (up to a megabyte) the same way: long runs
//      of zeros and exponents of many digits.
//   3. Generated CSV documents through `load_csv`: every stored value must be
//      what the reference gives for its cell, and the columns' spare capacity
//      must stay within the input size plus a small allowance all through the
//      load (see load_model.h); also on documents shaped to make it reserve more.
//
// Every case derives from one seed, so a failure reproduces with the same
// arguments; each of 0 to 3 is a case of its own (-tc="hard cases" runs one).
//
//   number_conversion_check [--seed N] [--cells N] [--decimal-cells N] [--long-cells N]
//                           [--documents N] [doctest options]
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fast_float/fast_float.h>

#include "conversion_checks.h"
#include "load_model.h"
#include "native_check.h"
#include "table/engine/byte_source.h"
#include "table/engine/number_conversion.h"

namespace {

using varnel::ParsedNumber;
using varnel::ParseOutcome;
using varnel::plain_decimal_detail::Uint128;
using varnel_check::bits_of;
using varnel_check::describe;
using varnel_check::escaped;
using varnel_check::from_bits;
using varnel_check::Rng;

using varnel_check::report;

std::string formatted(const char* format, int precision, double value) {
    char text[512];
    std::snprintf(text, sizeof text, format, precision, value);
    return text;
}

// ---- generators -------------------------------------------------------------

// A double from a region where conversions tend to go wrong.
double interesting_double(Rng& rng) {
    const std::uint64_t mantissa = rng.next() & 0x000fffffffffffffULL;
    const std::uint64_t sign = rng.chance(30) ? 0x8000000000000000ULL : 0;
    std::uint64_t exponent;
    switch (rng.below(6)) {
        case 0: return from_bits(rng.next());                  // anything, NaN and inf included
        case 1: exponent = rng.below(3); break;                // subnormal, around DBL_MIN
        case 2: exponent = 0x7fd + rng.below(2); break;        // around DBL_MAX
        case 3: exponent = 1023 - 70 + rng.below(140); break;  // ordinary magnitudes
        case 4: return static_cast<double>(rng.between(-100000, 100000));
        default: exponent = rng.below(0x7ff); break;  // any finite
    }
    return from_bits(sign | (exponent << 52) | mantissa);
}

std::string printed_double(Rng& rng) {
    const double value = interesting_double(rng);
    switch (rng.below(7)) {
        case 0: return formatted("%.*g", 17, value);
        case 1: return formatted("%.*g", rng.between(1, 20), value);
        case 2: return formatted(rng.chance(50) ? "%.*e" : "%.*E", rng.between(0, 25), value);
        case 3: return formatted(rng.chance(50) ? "%.*a" : "%.*A", rng.between(0, 13), value);
        case 4:
            if (std::fabs(value) < 1e25) return formatted("%.*f", rng.between(0, 30), value);
            return formatted("%.*G", 16, value);
        default: return formatted("%.*g", rng.between(15, 17), value);
    }
}

// The exact midpoint between a double and the next one up, with all its digits
// (up to some 770 of them near the bottom of the range).
std::string exact_midpoint(Rng& rng) {
    double low;
    switch (rng.below(6)) {
        case 0: low = 0.0; break;                               // half the smallest subnormal
        case 1: low = from_bits(0x000fffffffffffffULL); break;  // largest subnormal .. DBL_MIN
        case 2: low = DBL_MAX; break;                           // the overflow threshold
        case 3: low = DBL_MIN; break;
        default: {
            low = std::fabs(interesting_double(rng));
            if (!std::isfinite(low)) low = 1.0;
        }
    }
    // long double holds the 54-bit midpoint exactly.
    const long double half_step = low == DBL_MAX
                                      ? std::ldexp(1.0L, 970)
                                      : (static_cast<long double>(std::nextafter(low, INFINITY)) - low) / 2;
    char text[1200];
    std::snprintf(text, sizeof text, "%.800Le", static_cast<long double>(low) + half_step);
    std::string result = text;
    const std::size_t e = result.find('e');
    std::size_t digits_end = e;
    while (digits_end > 2 && result[digits_end - 1] == '0') --digits_end;
    return result.erase(digits_end, e - digits_end);
}

// Printing the exact midpoints is slow (multi-precision work in printf), so a
// pool of them is made once (from the first generator that asks) and varied
// cheaply.
const std::string& pooled_midpoint(Rng& rng) {
    static std::vector<std::string> pool;
    if (pool.empty()) {
        Rng pool_rng(rng.next());
        for (int i = 0; i < 1000; ++i) pool.push_back(exact_midpoint(pool_rng));
    }
    return pool[rng.below(pool.size())];
}

// A midpoint as is (a tie), nudged just above (a digit appended), cut short
// (just below), or cut and rounded up.
std::string halfway_text(Rng& rng) {
    std::string text = pooled_midpoint(rng);
    const std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    const std::string exponent = text.substr(e);
    switch (rng.below(4)) {
        case 0: mantissa += '1'; break;
        case 1:
        case 2:
            if (mantissa.size() > 4) {
                mantissa.resize(mantissa.size() - 1 - rng.below(mantissa.size() - 4));
                if (mantissa.back() < '9' && rng.chance(50)) ++mantissa.back();
            }
            break;
        default: break;
    }
    return (rng.chance(30) ? "-" : "") + mantissa + exponent;
}

void append_digits(Rng& rng, std::string& out, int count) {
    const int mode = static_cast<int>(rng.below(4));  // runs of 9s and 0s make carries
    for (int i = 0; i < count; ++i) {
        if (mode == 0 && !rng.chance(5))
            out += '9';
        else if (mode == 1 && !rng.chance(5))
            out += '0';
        else
            out += static_cast<char>('0' + rng.below(10));
    }
}

std::string synthetic_decimal(Rng& rng) {
    std::string out;
    if (rng.chance(5)) out += rng.chance(50) ? " " : (rng.chance(50) ? "\t " : "\n\v\f\r ");
    if (rng.chance(25)) out += rng.chance(70) ? '-' : '+';
    if (rng.chance(10)) out.append(rng.below(30), '0');
    append_digits(rng, out, rng.chance(60) ? rng.between(0, 3) : rng.between(0, 30));
    if (rng.chance(60)) {
        out += '.';
        append_digits(rng, out, rng.chance(50) ? rng.between(0, 6) : rng.between(0, 30));
    }
    if (rng.chance(60)) {
        out += rng.chance(50) ? 'e' : 'E';
        if (rng.chance(40)) out += rng.chance(60) ? '-' : '+';
        if (rng.chance(10)) out.append(rng.below(20), '0');
        switch (rng.below(5)) {
            case 0: out += std::to_string(rng.between(300, 330)); break;
            case 1: out += std::to_string(rng.between(0, 400)); break;
            case 2: append_digits(rng, out, rng.between(5, 25)); break;  // far out of range
            case 3: break;                                               // no exponent digits
            default: out += std::to_string(rng.between(0, 30)); break;
        }
    }
    if (rng.chance(8)) out += rng.pick("xXeE.,+-abcpP \t;_0");
    return out;
}

// The length of the one long run of zeros in a long cell: a few hundred, a few
// thousand, or close to a length where some reading may change its course (19
// digits in 64 bits, the reference's stack buffer, a double's bounds and its
// longest exact decimal value, exponents of 4 to 7 digits, a megabyte).
std::size_t run_length(Rng& rng) {
    static constexpr std::size_t kNotable[] = {19,     255,     325,     769,       9'999,    65'536,
                                               99'999, 655'360, 999'999, 1'000'000, 1'048'576};
    switch (rng.below(4)) {
        case 0: return rng.below(400);
        case 1: return rng.below(20'000);
        default: return kNotable[rng.below(std::size(kNotable))] - 2 + rng.below(5);
    }
}

std::string decimal_digits(std::int64_t value) {
    const std::string digits = std::to_string(value);
    return value < 0 ? digits.substr(1) : digits;
}

// A decimal with runs of zeros (before the first digit, after the integer
// digits, after the point, after the last digit, at the start of the exponent),
// one of them long, and an exponent that mostly makes up for them: the value
// lands near or inside a double's range, so a reading that loses count of a run
// or of the exponent's digits gives a wrong number rather than the same infinity
// or zero. Sometimes the exponent gets further digits, and one cell in four is
// made for that: the long run after the point, the value made up to a power of
// ten near 1 and then pushed far out of range by the further digits. A reading
// that stops taking exponent digits early gives a number there.
std::string long_decimal(Rng& rng) {
    enum Place { kLeading, kAfterWhole, kAfterPoint, kTrailing, kInExponent, kPlaces };
    const bool cut_exponent_trap = rng.chance(25);
    const int long_place = cut_exponent_trap ? kAfterPoint : static_cast<int>(rng.below(kPlaces));
    const auto zeros = [&](int place) {
        const std::size_t length =
            place == long_place ? run_length(rng) : (rng.chance(50) ? 0 : rng.below(300));
        return std::string(length, '0');
    };
    std::string out = rng.chance(30) ? "-" : "";
    out += zeros(kLeading);  // no change in value
    // Zeros after the point shift the value only when no digit before the point does.
    std::string whole;
    if (long_place != kAfterPoint || rng.chance(10)) append_digits(rng, whole, rng.between(0, 3));
    // The power of ten of the first non-zero digit.
    std::int64_t lead = 0;
    bool nonzero = false;
    if (const std::size_t first = whole.find_first_not_of('0'); first != std::string::npos) {
        whole += zeros(kAfterWhole);
        lead = static_cast<std::int64_t>(whole.size() - first) - 1;
        nonzero = true;
    }
    out += whole;
    if (long_place == kAfterPoint || long_place == kTrailing || rng.chance(70)) {
        std::string fraction = zeros(kAfterPoint);
        append_digits(rng, fraction, rng.between(whole.empty() ? 1 : 0, rng.chance(70) ? 15 : 25));
        if (const std::size_t first = fraction.find_first_not_of('0');
            !nonzero && first != std::string::npos) {
            lead = -static_cast<std::int64_t>(first) - 1;
        }
        fraction += zeros(kTrailing);  // no change in value
        out += '.';
        out += fraction;
    }
    if (!cut_exponent_trap && rng.chance(5)) return out;
    // The power of ten the value should end up at.
    std::int64_t target;
    switch (cut_exponent_trap ? 2 : rng.below(6)) {
        case 0: target = rng.between(-330, -300); break;  // subnormal and underflow
        case 1: target = rng.between(300, 310); break;    // around the largest double
        case 2: target = rng.between(-25, 25); break;     // exact in one operation
        case 3:
        case 4: target = rng.between(-330, 310); break;
        default: {
            const auto far = static_cast<std::int64_t>(rng.below(1'000'000'000'000)) + 400;
            target = rng.chance(50) ? far : -far;
        }
    }
    const std::int64_t written = target - lead;
    out += rng.chance(50) ? 'e' : 'E';
    if (written < 0)
        out += '-';
    else if (rng.chance(30))
        out += '+';
    out += zeros(kInExponent);
    out += decimal_digits(written);
    if (cut_exponent_trap || rng.chance(20)) append_digits(rng, out, rng.between(1, 20));
    if (rng.chance(8)) out += rng.pick("xXeE.,+-abc");
    return out;
}

std::string random_case(Rng& rng, std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'a' && c <= 'z' && rng.chance(40)) c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string word_text(Rng& rng) {
    static const char* const words[] = {"inf", "infinity",  "nan",  "in", "infinit",
                                        "na",  "infinityy", "nanq", "i",  "n"};
    std::string out;
    if (rng.chance(30)) out += rng.pick("+- ");
    out += random_case(rng, words[rng.below(std::size(words))]);
    if (rng.chance(40)) {
        out += '(';
        const int length = rng.between(0, 20);
        for (int i = 0; i < length; ++i) out += rng.pick("0123456789abcxyzXYZ_");
        if (rng.chance(80)) out += ')';
    }
    if (rng.chance(10)) out += rng.pick("()x.e1 ");
    return out;
}

std::string hexadecimal_text(Rng& rng) {
    std::string out;
    if (rng.chance(20)) out += rng.pick("+- ");
    out += rng.chance(80) ? "0x" : "0X";
    const char* const digits = "0123456789abcdefABCDEF";
    for (int i = rng.between(0, 16); i > 0; --i) out += rng.pick(digits);
    if (rng.chance(50)) {
        out += '.';
        for (int i = rng.between(0, 16); i > 0; --i) out += rng.pick(digits);
    }
    if (rng.chance(70)) {
        out += rng.chance(50) ? 'p' : 'P';
        if (rng.chance(50)) out += rng.pick("+-");
        out += std::to_string(rng.chance(50) ? rng.between(0, 1100) : rng.between(1020, 1080));
    }
    return out;
}

std::string mutated(Rng& rng, std::string text) {
    static constexpr char kAlphabet[] = "0123456789.+-eExXpPinfatyINFATY() \t\r_,";
    const std::string_view alphabet(kAlphabet, sizeof kAlphabet);  // the final NUL included
    for (int edits = rng.between(1, 4); edits > 0; --edits) {
        const std::size_t at = text.empty() ? 0 : rng.below(text.size() + 1);
        switch (rng.below(5)) {
            case 0: text.insert(text.begin() + at, rng.pick(alphabet)); break;
            case 1:
                if (at < text.size()) text.erase(at, 1);
                break;
            case 2:
                if (at < text.size()) text[at] = rng.pick(alphabet);
                break;
            case 3: text.resize(at); break;
            default: text.insert(at, text.substr(at, rng.below(6))); break;
        }
    }
    return text;
}

std::string generated_text(Rng& rng) {
    std::string text;
    switch (rng.below(10)) {
        case 0:
        case 1:
        case 2: text = printed_double(rng); break;
        case 3:
        case 4:
        case 5: text = synthetic_decimal(rng); break;
        case 6: text = halfway_text(rng); break;
        case 7: text = word_text(rng); break;
        default: text = hexadecimal_text(rng); break;
    }
    if (rng.chance(25)) text = mutated(rng, std::move(text));
    return text;
}

// ---- decimal forms of the one-pass reading -----------------------------------
//
// Texts of up to 19 significant digits, with or without an exponent, are read
// in one pass and rounded by the 128-bit product of their digits and a power of
// five; these generators aim at that reading: every power of ten it holds, the
// texts programs write for doubles, midpoints, and the bounds of the range.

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

// ---- checks -----------------------------------------------------------------

void check_conversion(std::string_view text) {
    const std::string problem = varnel_check::conversion_mismatch(text);
    if (!problem.empty()) report(problem);
}

void check_fast_path(std::string_view text, std::string_view tail) {
    const std::string problem = varnel_check::fast_path_mismatch(text, tail);
    if (!problem.empty()) report(problem);
}

struct HardCase {
    std::string text;
    ParseOutcome outcome;
    std::uint64_t bits;  // checked for numbers and values out of range
};

// 0. The table's entry for 5^q: its 128 leading bits (the top one set).
Uint128 table_entry(int q) {
    using Powers = fast_float::powers;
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

void check_powers_of_five_table() {
    using Powers = fast_float::powers;
    Uint128 power = 1;  // 5^q, exact while below 2^128
    for (int q = 0; q <= 55; ++q, power *= 5) {
        if (table_entry(q) != normalized(power))
            report("table entry for 5^" + std::to_string(q) + " is not exact");
    }
    std::uint64_t divisor = 5;  // 5^-q
    for (int q = -1; q >= -27; --q, divisor *= 5) {
        if (table_entry(q) != reciprocal_rounded_up(divisor))
            report("table entry for 5^" + std::to_string(q) + " is not rounded up");
    }
    for (int q = Powers::smallest_power_of_five; q <= Powers::largest_power_of_five; ++q) {
        // log2(10) to 64 bits: q * log2(10) lies far enough from an integer for
        // every q here that its floor comes out right.
        const auto expected =
            static_cast<std::int64_t>(std::floor(q * 3.321928094887362347870319429489390175865L));
        if (varnel::plain_decimal_detail::floor_log2_power_of_ten(q) != expected)
            report("floor_log2_power_of_ten(" + std::to_string(q) + ") is not floor(q log2 10)");
    }
}

std::vector<HardCase> hard_cases() {
    using O = ParseOutcome;
    std::vector<HardCase> cases = {
        // Halfway between two doubles: ties go to the even mantissa; any digit
        // beyond the tie decides.
        {"9007199254740993", O::kNumber, 0x4340000000000000},
        {"9007199254740995", O::kNumber, 0x4340000000000002},
        {"9007199254740993.0000000000000001", O::kNumber, 0x4340000000000001},
        {"1.00000000000000011102230246251565404236316680908203125", O::kNumber, 0x3ff0000000000000},
        {"1.00000000000000011102230246251565404236316680908203124", O::kNumber, 0x3ff0000000000000},
        {"1.00000000000000011102230246251565404236316680908203126", O::kNumber, 0x3ff0000000000001},
        // Up to 19 significant digits, read in one pass: midpoints that so few
        // digits can spell (10^23 is one), texts programs write, leading zeros
        // past 19 digits in all, and the ends of the normal range; then 20
        // digits, one more than that reading takes.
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
        // More than 17 significant digits.
        {"0.1000000000000000055511151231257827", O::kNumber, 0x3fb999999999999a},
        {"123456789012345678901234567890", O::kNumber, 0x45f8ee90ff6c373e},
        {"3.14159265358979323846264338327950288", O::kNumber, 0x400921fb54442d18},
        {"00000000000000000000000000001", O::kNumber, 0x3ff0000000000000},
        {"-00.00100e+0003", O::kNumber, 0xbff0000000000000},
        // Around the smallest normal: a result below it, or rounded up to it from
        // below, is a range error.
        {"2.2250738585072011e-308", O::kOutOfRange, 0x000fffffffffffff},
        {"2.2250738585072012e-308", O::kOutOfRange, 0x0010000000000000},
        {"-2.2250738585072012e-308", O::kOutOfRange, 0x8010000000000000},
        {"2.2250738585072013e-308", O::kNumber, 0x0010000000000000},
        {"2.2250738585072014e-308", O::kNumber, 0x0010000000000000},
        {"0x1.fffffffffffffp-1023", O::kOutOfRange, 0x0010000000000000},
        // Subnormals and underflow to zero.
        {"1e-310", O::kOutOfRange, 0x000012688b70e62b},
        {"4.9e-324", O::kOutOfRange, 0x0000000000000001},
        {"2.4703282292062328e-324", O::kOutOfRange, 0x0000000000000001},
        {"2.4703282292062327e-324", O::kOutOfRange, 0x0000000000000000},
        {"1e-400", O::kOutOfRange, 0x0000000000000000},
        {"1e-99999999999999999999", O::kOutOfRange, 0x0000000000000000},
        {"0x1p-1074", O::kNumber, 0x0000000000000001},  // exact: no range error
        {"0x1p-1075", O::kOutOfRange, 0x0000000000000000},
        // Zero written with any exponent is exactly zero.
        {"0e400", O::kNumber, 0x0000000000000000},
        {"0.000e-99999", O::kNumber, 0x0000000000000000},
        {"-0", O::kNumber, 0x8000000000000000},
        // Around the largest double.
        {"1e308", O::kNumber, 0x7fe1ccf385ebc8a0},
        {"1.7976931348623157e308", O::kNumber, 0x7fefffffffffffff},
        {"1.7976931348623158e308", O::kNumber, 0x7fefffffffffffff},
        {"1.7976931348623159e308", O::kOutOfRange, 0x7ff0000000000000},
        {"1.8e308", O::kOutOfRange, 0x7ff0000000000000},
        {"-1.8e308", O::kOutOfRange, 0xfff0000000000000},
        {"1e99999999999999999999", O::kOutOfRange, 0x7ff0000000000000},
        {"0x1p99999", O::kOutOfRange, 0x7ff0000000000000},
        // Hexadecimal.
        {"0x1p3", O::kNumber, 0x4020000000000000},
        {"0X1P-2", O::kNumber, 0x3fd0000000000000},
        {"0x.8", O::kNumber, 0x3fe0000000000000},
        {"0x1.8", O::kNumber, 0x3ff8000000000000},
        {"0x", O::kNumber, 0x0000000000000000},  // the "0" before it
        {" -0x10", O::kNumber, 0xc030000000000000},
        // Signs, points, white space and what follows a number.
        {"+.5", O::kNumber, 0x3fe0000000000000},
        {"-.5", O::kNumber, 0xbfe0000000000000},
        {"  7", O::kNumber, 0x401c000000000000},
        {"\t\n\v\f\r7", O::kNumber, 0x401c000000000000},
        {"1e", O::kNumber, 0x3ff0000000000000},
        {"1e+", O::kNumber, 0x3ff0000000000000},
        {"1.e5", O::kNumber, 0x40f86a0000000000},
        {"1,5", O::kNumber, 0x3ff0000000000000},
        {"1.5abc", O::kNumber, 0x3ff8000000000000},
        {std::string("12\0"
                     "5",
                     4),
         O::kNumber, 0x4028000000000000},
        // Words, in any case; NaN keeps the sign and the payload it is given.
        {"infinity", O::kNumber, 0x7ff0000000000000},
        {"-Infinity", O::kNumber, 0xfff0000000000000},
        {"INF", O::kNumber, 0x7ff0000000000000},
        {"infinit", O::kNumber, 0x7ff0000000000000},
        {"+inf", O::kNumber, 0x7ff0000000000000},
        {"nan", O::kNumber, 0x7ff8000000000000},
        {"-nan", O::kNumber, 0xfff8000000000000},
        {"nan(123)", O::kNumber, 0x7ff800000000007b},
        {"nan(0x10)", O::kNumber, 0x7ff8000000000010},
        {"nan(", O::kNumber, 0x7ff8000000000000},
        {"NAN(abc_1)", O::kNumber, 0x7ff8000000000000},
        // No number at all.
        {".e1", O::kNoNumber, 0},
        {".", O::kNoNumber, 0},
        {"-", O::kNoNumber, 0},
        {"+", O::kNoNumber, 0},
        {"e5", O::kNoNumber, 0},
        {"", O::kNoNumber, 0},
        {"abc", O::kNoNumber, 0},
        {"--1", O::kNoNumber, 0},
    };
    // Long texts: past the reference's stack buffer.
    cases.push_back({"1" + std::string(400, '0'), O::kOutOfRange, 0x7ff0000000000000});
    cases.push_back({"0." + std::string(400, '0') + "1", O::kOutOfRange, 0});
    cases.push_back({std::string(10000, '9'), O::kOutOfRange, 0x7ff0000000000000});
    cases.push_back({"0." + std::string(300, '0') + "1e300", O::kNumber, 0x3fb999999999999a});
    // Megabyte cells: an exponent of many digits against a run of zeros as long.
    // Every digit of both counts, however far the exponent lies from a double's
    // range on its own.
    const std::string zeros(999'999, '0');
    const std::vector<HardCase> long_cases = {
        {"0." + zeros + "1e10000000", O::kOutOfRange, 0x7ff0000000000000},
        {"-0." + zeros + "1e10000005", O::kOutOfRange, 0xfff0000000000000},
        {"0." + std::string(999'990, '0') + "1e10000000", O::kOutOfRange, 0x7ff0000000000000},
        {"0." + zeros + "1e1000000", O::kNumber, 0x3ff0000000000000},
        {"0." + zeros + "17976931348623157e1000308", O::kNumber, 0x7fefffffffffffff},
        {"0." + zeros + "17976931348623159e1000308", O::kOutOfRange, 0x7ff0000000000000},
        {"1" + zeros + "e-1000306", O::kNumber, 0x0031fa182c40c60d},
        {"1" + zeros + "e-1000307", O::kOutOfRange, 0x000730d67819e8d2},
        {"1" + zeros + "e-10000000", O::kOutOfRange, 0},
        {zeros + "1e" + zeros + "5", O::kNumber, 0x40f86a0000000000},
        {"1." + zeros + "1e" + std::string(20, '9'), O::kOutOfRange, 0x7ff0000000000000},
    };
    cases.insert(cases.end(), long_cases.begin(), long_cases.end());
    return cases;
}

void check_hard_cases() {
    for (const HardCase& hard : hard_cases()) {
        const ParsedNumber expected{0.0, hard.outcome};
        for (const bool fast : {true, false}) {
            const ParsedNumber got =
                fast ? varnel::parse_number(hard.text) : varnel::parse_number_reference(hard.text);
            const bool bits_matter = hard.outcome != ParseOutcome::kNoNumber;
            if (got.outcome != hard.outcome || (bits_matter && bits_of(got.value) != hard.bits)) {
                char want[96];
                std::snprintf(want, sizeof want, "%s (bits %016" PRIx64 ")",
                              varnel_check::outcome_name(expected.outcome), hard.bits);
                report(std::string(fast ? "parse_number" : "parse_number_reference") + "(" +
                       escaped(hard.text) + "): " + describe(got) + ", expected " + want);
            }
        }
        check_fast_path(hard.text, "");
        check_fast_path(hard.text, ",1");
    }
}

std::string without_separators(std::string cell) {
    cell.erase(
        std::remove_if(cell.begin(), cell.end(), [](char c) { return c == ',' || c == '\n' || c == '\r'; }),
        cell.end());
    return cell;
}

// A cell for a CSV document: no comma, line end or carriage return of its own,
// and a number out of range only when `out_of_range` asks for one.
std::string document_cell(Rng& rng, bool out_of_range) {
    static const char* const markers[] = {"", "NaN", "nan", "NAN", "-nan", "nan(7)", "Nan", " nan"};
    for (;;) {
        std::string cell = !out_of_range && rng.chance(15) ? markers[rng.below(std::size(markers))]
                                                           : without_separators(generated_text(rng));
        const bool is_out_of_range =
            varnel::parse_number_reference(cell).outcome == ParseOutcome::kOutOfRange;
        if (is_out_of_range == out_of_range) return cell;
    }
}

std::string generated_document(Rng& rng) {
    static const char* const names[] = {"a",        "b", "c", "x1", "", "NaN", " y", "long column name",
                                        "\xc3\xa7", "a"};
    const std::size_t width = static_cast<std::size_t>(rng.between(1, 10));
    const int rows = rng.between(0, 250);
    // One load in five ends at a number out of range somewhere.
    const int stopping_row = rng.chance(20) ? rng.between(0, rows) : -1;
    const std::string_view line_end = rng.chance(30) ? "\r\n" : "\n";
    std::string text;
    for (std::size_t i = 0; i < width; ++i) {
        if (i != 0) text += ',';
        text += names[rng.below(std::size(names))];
    }
    if (rng.chance(10)) text += ',';
    for (int row = 0; row < rows; ++row) {
        text += line_end;
        if (rng.chance(3) && row != stopping_row) continue;  // an empty line
        std::size_t cells = width;
        if (rng.chance(10)) cells = rng.below(width + 4);  // short or with surplus cells
        const std::size_t stopping_cell = row == stopping_row ? rng.below(width) : width;
        if (stopping_cell < width && cells <= stopping_cell) cells = stopping_cell + 1;
        for (std::size_t i = 0; i < cells; ++i) {
            if (i != 0) text += ',';
            text += document_cell(rng, i == stopping_cell);
        }
        if (rng.chance(5)) text += ',';
        if (rng.chance(1)) text += '\r';
    }
    if (rng.chance(70)) text += line_end;
    return text;
}

struct ShapedDocument {
    const char* shape;
    std::string text;
};

// Documents shaped to lure the column sizing into reserving more than the input
// can hold: a header repeating one name, or naming many columns, over short
// lines; and documents past the first megabyte of data, after which the sizer
// reserves by each column's rate so far, some changing the shape of their lines
// there.
std::vector<ShapedDocument> shaped_documents() {
    const auto header = [](std::size_t count, bool repeated) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += (i == 0 ? "" : ",") + (repeated ? std::string("a") : "c" + std::to_string(i));
        return text + "\n";
    };
    const auto lines = [](std::string_view line, std::size_t bytes) {
        std::string text;
        while (text.size() < bytes) (text += line) += '\n';
        return text;
    };
    constexpr std::size_t kPast = (std::size_t{1} << 20) + (std::size_t{1} << 17);
    const std::string wide = "-123.456789,1,22.5,,NaN,0.001,-7,3e5,x,4";
    std::string numbers;  // ten columns of values like the benchmark's
    for (std::size_t row = 0; numbers.size() < kPast; ++row) {
        for (std::size_t column = 0; column < 10; ++column) {
            const std::size_t micro = (row * 7919 + column * 104729) % 1000000000;
            char cell[32];
            std::snprintf(cell, sizeof cell, "%s%zu.%06zu,", row % 3 == 0 ? "-" : "", micro / 1000000,
                          micro % 1000000);
            numbers += cell;
        }
        numbers.back() = '\n';
    }
    return {
        {"one name 300 times over one-cell lines", header(300, true) + lines("1", 40000)},
        {"2,000 names over one-cell lines", header(2000, false) + lines("7", 40000)},
        {"one name 50 times over lines of empty cells",
         header(50, true) + lines(std::string(49, ','), kPast)},
        {"ten columns of numbers", header(10, false) + numbers},
        {"wide lines, then one-cell lines", header(10, false) + lines(wide, kPast) + lines("2", kPast / 2)},
        {"one-cell lines, then wide lines", header(10, false) + lines("3", kPast) + lines(wide, kPast / 2)},
    };
}

// Each shaped document in pieces, so that the capacity bound is checked all
// through the load, with a size hint that is right, too small or absent.
void check_shaped_documents(std::size_t& cells) {
    for (const ShapedDocument& document : shaped_documents()) {
        const std::string& text = document.text;
        const std::uint64_t size = text.size();
        for (const std::uint64_t hint : {size, size / 3, std::uint64_t{0}}) {
            varnel_check::PieceSource source(text, 4096, hint);
            const std::string problem = varnel_check::check_load(text, source, &cells);
            if (!problem.empty()) {
                report(std::string("load_csv, ") + document.shape + ", size hint " + std::to_string(hint) +
                       ": " + problem);
                break;
            }
        }
    }
}

void check_documents(Rng& rng, long documents, std::size_t& cells) {
    for (long d = 0; d < documents; ++d) {
        const std::string text = generated_document(rng);
        std::string problem;
        if (rng.chance(80)) {
            varnel::MemorySource source(text);
            problem = varnel_check::check_load(text, source, &cells);
        } else {
            // Small reads and a wrong size: the line reader's refills and the
            // column sizing must not change what is stored.
            const std::uint64_t hint = rng.chance(50) ? text.size() / 4 : text.size() * 8 + 1;
            varnel_check::PieceSource source(text, rng.between(1, 64), hint);
            problem = varnel_check::check_load(text, source, &cells);
        }
        if (!problem.empty())
            report("load_csv, document " + std::to_string(d) + ": " + problem +
                   "; the document: " + escaped(text, 300));
    }
}

// The sizes asked for on the command line; the sanitizer builds ask for fewer.
long cells() { return varnel_check::option("--cells", 2000000); }

// Each generation draws from a generator of its own, so that a case gives the
// same inputs whichever cases run with it.
Rng generator(std::uint64_t stream) {
    return Rng(static_cast<std::uint64_t>(varnel_check::option("--seed", 20240531)) ^ stream);
}

TEST_CASE("the table of powers of five") { check_powers_of_five_table(); }

TEST_CASE("hard cases") { check_hard_cases(); }

TEST_CASE("generated and mutated texts") {
    Rng rng = generator(0);
    for (long i = 0, n = cells(); i < n; ++i) {
        const std::string text = generated_text(rng);
        check_conversion(text);
        check_fast_path(text, rng.chance(50) ? "," + generated_text(rng) : std::string());
    }
}

TEST_CASE("decimals of up to about twenty digits") {
    // Half as many as the generated texts unless given: the sanitizer and
    // valgrind runs, which ask for fewer of those, get fewer of these too.
    Rng decimal_rng = generator(0x646563696d616c73ULL);
    for (long i = 0, n = varnel_check::option("--decimal-cells", cells() / 2); i < n; ++i) {
        const std::string text = decimal_form_text(decimal_rng);
        check_conversion(text);
        check_fast_path(text, decimal_rng.chance(50) ? "," + decimal_form_text(decimal_rng) : std::string());
    }
}

TEST_CASE("long cells") {
    Rng long_rng = generator(0x6c6f6e6763656c6cULL);
    for (long i = 0, n = varnel_check::option("--long-cells", 500); i < n; ++i) {
        const std::string text = long_decimal(long_rng);
        check_conversion(text);
        check_fast_path(text, long_rng.chance(50) ? ",1" : "");
    }
}

TEST_CASE("documents shaped to reserve more") {
    std::size_t loaded = 0;
    check_shaped_documents(loaded);
    MESSAGE(loaded << " stored cells");
}

TEST_CASE("generated documents") {
    Rng rng = generator(0x646f63756d656e74ULL);
    std::size_t loaded = 0;
    check_documents(rng, varnel_check::option("--documents", 1000), loaded);
    MESSAGE(loaded << " stored cells");
}

}  // namespace
