// What the native conversion checks share: a text held to the C-locale
// reference through the conversion and the loader's fast path, a table of texts
// with the outcome and bits the C library gives, and the seeded generators.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check_support.h"
#include "conversion_checks.h"
#include "native_check.h"
#include "table/engine/decimal/number_conversion.h"

namespace varnel_check {

inline void check_conversion(std::string_view text) {
    const std::string problem = conversion_mismatch(text);
    if (!problem.empty()) report(problem);
}

inline void check_fast_path(std::string_view text, std::string_view tail) {
    const std::string problem = fast_path_mismatch(text, tail);
    if (!problem.empty()) report(problem);
}

struct HardCase {
    std::string text;
    varnel::ParseOutcome outcome;
    std::uint64_t bits;  // checked for numbers and values out of range
};

// Each case through both conversions, to its outcome and bits, and through the
// fast path as the last cell of a line and with a cell after it.
inline void check_hard_cases(const std::vector<HardCase>& cases) {
    for (const HardCase& hard : cases) {
        for (const bool fast : {true, false}) {
            const varnel::ParsedNumber got =
                fast ? varnel::parse_number(hard.text) : varnel::parse_number_reference(hard.text);
            const bool bits_matter = hard.outcome != varnel::ParseOutcome::kNoNumber;
            if (got.outcome != hard.outcome || (bits_matter && bits_of(got.value) != hard.bits)) {
                char want[96];
                std::snprintf(want, sizeof want, "%s (bits %016" PRIx64 ")", outcome_name(hard.outcome),
                              hard.bits);
                report(std::string(fast ? "parse_number" : "parse_number_reference") + "(" +
                       escaped(hard.text) + "): " + describe(got) + ", expected " + want);
            }
        }
        check_fast_path(hard.text, "");
        check_fast_path(hard.text, ",1");
    }
}

// The number of generated texts asked for on the command line; the valgrind
// run asks for fewer.
inline long cells() { return option("--cells", 2000000); }

// Each generation draws from a generator of its own, so that a case gives the
// same inputs whichever cases run with it.
inline Rng generator(std::uint64_t stream) {
    return Rng(static_cast<std::uint64_t>(option("--seed", 20240531)) ^ stream);
}

}  // namespace varnel_check
