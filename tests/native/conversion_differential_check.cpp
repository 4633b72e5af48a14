// Differential check of the number conversion against the C-locale reference
// (strtod_l): millions of generated and mutated texts (printed doubles,
// synthetic decimals, midpoints between doubles and texts just off them, words,
// hexadecimal) through `parse_number` and `parse_number_reference`: the same
// outcome class, the same bits for a number. `parse_plain_decimal`, which the
// loader calls from a cell's start to the line's end, must also agree with the
// reference on the prefix it claims.
//
// Every text derives from one seed, so a failure reproduces with the same
// arguments.
//
//   conversion_differential_check [--seed N] [--cells N] [doctest options]
#include <string>

#include "conversion_support.h"
#include "conversion_texts.h"
#include "native_check.h"

namespace {

using varnel_check::check_conversion;
using varnel_check::check_fast_path;
using varnel_check::generated_text;
using varnel_check::Rng;

TEST_CASE("generated and mutated texts convert as the reference does") {
    Rng rng = varnel_check::generator(0);
    for (long i = 0, n = varnel_check::cells(); i < n; ++i) {
        const std::string text = generated_text(rng);
        check_conversion(text);
        check_fast_path(text, rng.chance(50) ? "," + generated_text(rng) : std::string());
    }
}

}  // namespace
