// Long cells, up to a megabyte, against the C-locale reference: texts past the
// reference's stack buffer and megabyte cells with the outcome and bits that
// strtod_l gives, then some hundreds of generated cells with long runs of zeros
// and exponents of many digits, through the conversion and the loader's fast
// path.
//
//   conversion_long_cells_check [--seed N] [--long-cells N] [doctest options]
#include <cstdint>
#include <iterator>
#include <string>

#include "conversion_support.h"
#include "conversion_texts.h"
#include "native_check.h"

namespace {

using varnel::ParseOutcome;
using varnel_check::append_digits;
using varnel_check::check_conversion;
using varnel_check::check_fast_path;
using varnel_check::check_hard_cases;
using varnel_check::generator;
using varnel_check::Rng;
using O = ParseOutcome;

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

TEST_CASE("texts past the reference's stack buffer") {
    check_hard_cases({
        {"1" + std::string(400, '0'), O::kOutOfRange, 0x7ff0000000000000},
        {"0." + std::string(400, '0') + "1", O::kOutOfRange, 0},
        {std::string(10000, '9'), O::kOutOfRange, 0x7ff0000000000000},
        {"0." + std::string(300, '0') + "1e300", O::kNumber, 0x3fb999999999999a},
    });
}

// An exponent of many digits against a run of zeros as long. Every digit of
// both counts, however far the exponent lies from a double's range on its own.
TEST_CASE("megabyte cells count every digit of a long exponent and of a long run of zeros") {
    const std::string zeros(999'999, '0');
    check_hard_cases({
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
    });
}

TEST_CASE("generated long cells convert as the reference does") {
    Rng long_rng = generator(0x6c6f6e6763656c6cULL);
    for (long i = 0, n = varnel_check::option("--long-cells", 500); i < n; ++i) {
        const std::string text = long_decimal(long_rng);
        check_conversion(text);
        check_fast_path(text, long_rng.chance(50) ? ",1" : "");
    }
}

}  // namespace
