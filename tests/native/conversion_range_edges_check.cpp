// The ends of a double's range against the bits and outcome the C-locale
// strtod_l gives: around the smallest normal, where a result below it (or
// rounded up to it from below) is a range error; subnormals and underflow to
// zero; zero with any exponent; around the largest double and past it.
//
//   conversion_range_edges_check [doctest options]
#include "conversion_support.h"
#include "native_check.h"

namespace {

using varnel::ParseOutcome;
using varnel_check::check_hard_cases;
using O = ParseOutcome;

TEST_CASE("around the smallest normal a result below it is a range error") {
    check_hard_cases({
        {"2.2250738585072011e-308", O::kOutOfRange, 0x000fffffffffffff},
        {"2.2250738585072012e-308", O::kOutOfRange, 0x0010000000000000},
        {"-2.2250738585072012e-308", O::kOutOfRange, 0x8010000000000000},
        {"2.2250738585072013e-308", O::kNumber, 0x0010000000000000},
        {"2.2250738585072014e-308", O::kNumber, 0x0010000000000000},
        {"0x1.fffffffffffffp-1023", O::kOutOfRange, 0x0010000000000000},
    });
}

TEST_CASE("subnormals and underflow to zero are range errors unless exact") {
    check_hard_cases({
        {"1e-310", O::kOutOfRange, 0x000012688b70e62b},
        {"4.9e-324", O::kOutOfRange, 0x0000000000000001},
        {"2.4703282292062328e-324", O::kOutOfRange, 0x0000000000000001},
        {"2.4703282292062327e-324", O::kOutOfRange, 0x0000000000000000},
        {"1e-400", O::kOutOfRange, 0x0000000000000000},
        {"1e-99999999999999999999", O::kOutOfRange, 0x0000000000000000},
        {"0x1p-1074", O::kNumber, 0x0000000000000001},  // exact: no range error
        {"0x1p-1075", O::kOutOfRange, 0x0000000000000000},
    });
}

TEST_CASE("zero written with any exponent is exactly zero") {
    check_hard_cases({
        {"0e400", O::kNumber, 0x0000000000000000},
        {"0.000e-99999", O::kNumber, 0x0000000000000000},
        {"-0", O::kNumber, 0x8000000000000000},
    });
}

TEST_CASE("around the largest double a result past it is out of range") {
    check_hard_cases({
        {"1e308", O::kNumber, 0x7fe1ccf385ebc8a0},
        {"1.7976931348623157e308", O::kNumber, 0x7fefffffffffffff},
        {"1.7976931348623158e308", O::kNumber, 0x7fefffffffffffff},
        {"1.7976931348623159e308", O::kOutOfRange, 0x7ff0000000000000},
        {"1.8e308", O::kOutOfRange, 0x7ff0000000000000},
        {"-1.8e308", O::kOutOfRange, 0xfff0000000000000},
        {"1e99999999999999999999", O::kOutOfRange, 0x7ff0000000000000},
        {"0x1p99999", O::kOutOfRange, 0x7ff0000000000000},
    });
}

}  // namespace
