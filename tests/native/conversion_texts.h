// The texts the native conversion checks feed the conversion: printed doubles,
// synthetic decimals, midpoints between doubles and texts just off them, words,
// hexadecimal, each now and then mutated (generated_text), and the pieces the
// more aimed generators of single checks build on.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check_support.h"

namespace varnel_check {

inline std::string formatted(const char* format, int precision, double value) {
    char text[512];
    std::snprintf(text, sizeof text, format, precision, value);
    return text;
}

// A double from a region where conversions tend to go wrong.
inline double interesting_double(Rng& rng) {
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

inline std::string printed_double(Rng& rng) {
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
inline std::string exact_midpoint(Rng& rng) {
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
inline const std::string& pooled_midpoint(Rng& rng) {
    static std::vector<std::string> pool;
    if (pool.empty()) {
        Rng pool_rng(rng.next());
        for (int i = 0; i < 1000; ++i) pool.push_back(exact_midpoint(pool_rng));
    }
    return pool[rng.below(pool.size())];
}

// A midpoint as is (a tie), nudged just above (a digit appended), cut short
// (just below), or cut and rounded up.
inline std::string halfway_text(Rng& rng) {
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

inline void append_digits(Rng& rng, std::string& out, int count) {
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

inline std::string synthetic_decimal(Rng& rng) {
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

inline std::string random_case(Rng& rng, std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'a' && c <= 'z' && rng.chance(40)) c = static_cast<char>(c - 'a' + 'A');
    return out;
}

inline std::string word_text(Rng& rng) {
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

inline std::string hexadecimal_text(Rng& rng) {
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

inline std::string mutated(Rng& rng, std::string text) {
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

inline std::string generated_text(Rng& rng) {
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

}  // namespace varnel_check
