// libFuzzer harness for the number conversion alone: `parse_number` against the
// C-locale reference (same outcome class, same bits for a number), and the fast
// path as the loader calls it, from a cell's start to the end of the line (the
// input cut at its first comma into cell and rest of line).
//
// Inputs stay short (max_len 1024), so each input holding 'Z', 'Y' or 'N' is also
// checked expanded into a long cell: its last byte picks a length n, and in the
// bytes before it every 'Z' becomes n zeros, every 'Y' n nines and every 'N' the
// decimal digits of n. "0.Z1eN0=" ('=' picks a million) becomes "0.", a million
// zeros and "1e10000000": a run after the point against an exponent of many digits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conversion_checks.h"

namespace {

// The run length that the last byte picks. '0' to '?' pick notable lengths: 19
// digits fill 64 bits, 255 bytes the reference's stack buffer, around 309 and
// 325 lie the bounds of a double, about 770 digits the longest exact decimal
// value of one, then exponents of 4 to 7 digits and megabytes. Any other byte
// stands for its own value, so that most mutations of the last byte give short
// runs and the fuzzer keeps its pace; only these few give megabytes.
std::size_t run_length(unsigned char control) {
    static constexpr std::size_t kNotable[16] = {
        1,      19,     255,     309,     325,     769,       9'999,     10'000,
        65'536, 99'999, 100'000, 655'360, 999'999, 1'000'000, 1'048'576, 1'000'001,
    };
    return control >= '0' && control <= '?' ? kNotable[control - '0'] : control;
}

// Larger expansions are skipped: several megabyte runs teach nothing that one does.
constexpr std::size_t kLongestExpansion = std::size_t{1} << 21;

// The long cell `text` stands for, or "" when it holds no placeholder or would
// grow past kLongestExpansion.
std::string expanded(std::string_view text, std::size_t length) {
    if (text.find_first_of("ZYN") == std::string_view::npos) return "";
    const std::string digits = std::to_string(length);
    std::size_t size = 0;
    for (const char c : text) size += c == 'Z' || c == 'Y' ? length : c == 'N' ? digits.size() : 1;
    if (size > kLongestExpansion) return "";
    std::string out;
    out.reserve(size);
    for (const char c : text) {
        if (c == 'Z')
            out.append(length, '0');
        else if (c == 'Y')
            out.append(length, '9');
        else if (c == 'N')
            out += digits;
        else
            out += c;
    }
    return out;
}

std::string mismatch(std::string_view text) {
    std::string problem = varnel_check::conversion_mismatch(text);
    if (problem.empty()) problem = varnel_check::fast_path_mismatch(text, "");
    if (problem.empty()) {
        const std::size_t comma = text.find(',');
        if (comma != std::string_view::npos)
            problem = varnel_check::fast_path_mismatch(text.substr(0, comma), text.substr(comma));
    }
    return problem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string problem = mismatch(text);
    if (problem.empty() && size > 1) {
        const std::string long_cell = expanded(text.substr(0, size - 1), run_length(data[size - 1]));
        if (!long_cell.empty()) problem = mismatch(long_cell);
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
