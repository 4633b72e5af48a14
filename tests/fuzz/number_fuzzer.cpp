// libFuzzer harness for the number conversion alone: `parse_number` against the
// C-locale reference (same outcome class, same bits for a number), and the fast
// path as the loader calls it, from a cell's start to the end of the line (the
// input cut at its first comma into cell and rest of line).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conversion_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string problem = varnel_check::conversion_mismatch(text);
    if (problem.empty()) problem = varnel_check::fast_path_mismatch(text, "");
    if (problem.empty()) {
        const std::size_t comma = text.find(',');
        if (comma != std::string_view::npos)
            problem = varnel_check::fast_path_mismatch(text.substr(0, comma), text.substr(comma));
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
