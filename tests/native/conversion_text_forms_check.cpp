// The forms of text besides plain decimals, against the outcome and bits the
// C-locale strtod_l gives: hexadecimal; signs, points, white space and what
// follows a number; the words for infinity and NaN; texts with no number.
//
//   conversion_text_forms_check [doctest options]
#include <string>

#include "conversion_support.h"
#include "native_check.h"

namespace {

using varnel::ParseOutcome;
using varnel_check::check_hard_cases;
using O = ParseOutcome;

// The p exponent is optional and counts powers of two: 0x1p3 is 1 * 2^3 = 8, while 0x.8 is 8/16 =
// 0.5.
TEST_CASE("hexadecimal texts") {
    check_hard_cases({
        {"0x1p3", O::kNumber, 0x4020000000000000},
        {"0X1P-2", O::kNumber, 0x3fd0000000000000},
        {"0x.8", O::kNumber, 0x3fe0000000000000},
        {"0x1.8", O::kNumber, 0x3ff8000000000000},
        {"0x", O::kNumber, 0x0000000000000000},  // the "0" before it
        {" -0x10", O::kNumber, 0xc030000000000000},
    });
}

// Reading stops at the first character that cannot continue the number, and what was read still
// counts: 1e and 1e+ give 1 because an exponent needs a digit, and 1,5 gives 1 because the C
// locale's point is a dot.
TEST_CASE("signs, points, white space and what follows a number") {
    // The literal with the NUL is split because \05 would be one octal escape, and its length of 4
    // keeps the text from ending at the NUL.
    check_hard_cases({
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
    });
}

// A spelled-out infinity is a number, unlike an overflow with the same bits. A numeric payload
// lands in the low mantissa bits, so 123 gives 0x7b; an unclosed parenthesis or a non-numeric
// payload leaves the plain NaN.
TEST_CASE("infinity and NaN in any case, NaN keeping its sign and payload") {
    check_hard_cases({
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
    });
}

// The zeros only fill the field, since bits are not compared for kNoNumber.
TEST_CASE("texts that hold no number") {
    check_hard_cases({
        {".e1", O::kNoNumber, 0},
        {".", O::kNoNumber, 0},
        {"-", O::kNoNumber, 0},
        {"+", O::kNoNumber, 0},
        {"e5", O::kNoNumber, 0},
        {"", O::kNoNumber, 0},
        {"abc", O::kNoNumber, 0},
        {"--1", O::kNoNumber, 0},
    });
}

}  // namespace
