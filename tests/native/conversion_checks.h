// Checks of the number conversion against the C-locale reference, shared by the
// native differential check and the fuzzers. Each returns a description of the
// disagreement, or "" when there is none.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "check_support.h"
#include "table/engine/decimal/number_conversion.h"

namespace varnel_check {

// Printable form of arbitrary bytes for failure messages (C escapes, quoted).
// A run of 32 or more equal bytes is shown as <count x 'byte'> between quoted
// pieces, so that a megabyte cell shows its ends; after `limit` bytes shown the
// rest is left out and the length given.
inline std::string escaped(std::string_view text, std::size_t limit = 200) {
    constexpr std::size_t kShortestShownRun = 32;
    const auto append_byte = [](std::string& out, unsigned char c) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    };
    std::string out;
    bool quoted = false;
    const auto open_quote = [&] {
        if (!quoted) out += out.empty() ? "\"" : " \"";
        quoted = true;
    };
    const auto close_quote = [&] {
        if (quoted) out += '"';
        quoted = false;
    };
    std::size_t i = 0;
    for (std::size_t shown = 0; i < text.size() && shown < limit; ++shown) {
        std::size_t run = 1;
        while (i + run < text.size() && text[i + run] == text[i] && run < kShortestShownRun) ++run;
        if (run < kShortestShownRun) {
            open_quote();
            append_byte(out, static_cast<unsigned char>(text[i++]));
            continue;
        }
        while (i + run < text.size() && text[i + run] == text[i]) ++run;
        close_quote();
        out += (out.empty() ? "<" : " <") + std::to_string(run) + " x '";
        append_byte(out, static_cast<unsigned char>(text[i]));
        out += "'>";
        i += run;
    }
    if (out.empty()) open_quote();
    close_quote();
    if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

inline const char* outcome_name(varnel::ParseOutcome outcome) {
    switch (outcome) {
        case varnel::ParseOutcome::kNumber: return "number";
        case varnel::ParseOutcome::kNoNumber: return "not a number";
        case varnel::ParseOutcome::kOutOfRange: return "out of range";
    }
    return "?";
}

inline std::string describe(varnel::ParsedNumber parsed) {
    char text[96];
    std::snprintf(text, sizeof text, "%s %.17g (bits %016llx)", outcome_name(parsed.outcome), parsed.value,
                  static_cast<unsigned long long>(bits_of(parsed.value)));
    return text;
}

// parse_number must give the reference's outcome, and its bits for a number.
inline std::string conversion_mismatch(std::string_view text) {
    const varnel::ParsedNumber fast = varnel::parse_number(text);
    const varnel::ParsedNumber reference = varnel::parse_number_reference(text);
    if (fast.outcome == reference.outcome && (reference.outcome != varnel::ParseOutcome::kNumber ||
                                              bits_of(fast.value) == bits_of(reference.value)))
        return "";
    return "parse_number(" + escaped(text) + "): " + describe(fast) + ", reference " + describe(reference);
}

// The fast path on `line`, which starts with `cell`: it must not run past a
// comma after the cell, and the prefix it claims must convert by the reference
// to the same number (a 'x' after it is the caller's to rule out).
inline std::string fast_path_mismatch_on_line(std::string_view cell, const std::string& line) {
    double value;
    const char* end;
    if (!varnel::parse_plain_decimal(line.data(), line.data() + line.size(), value, end)) return "";
    const std::size_t consumed = static_cast<std::size_t>(end - line.data());
    if (consumed > cell.size() && cell.size() < line.size() && line[cell.size()] == ',')
        return "parse_plain_decimal read past a comma in " + escaped(line);
    const bool hexadecimal = consumed != line.size() && (*end == 'x' || *end == 'X');
    if (hexadecimal) return "";
    const varnel::ParsedNumber reference =
        varnel::parse_number_reference(std::string_view(line).substr(0, consumed));
    if (reference.outcome == varnel::ParseOutcome::kNumber && bits_of(reference.value) == bits_of(value))
        return "";
    char got[64];
    std::snprintf(got, sizeof got, "%.17g (bits %016" PRIx64 ")", value, bits_of(value));
    return "parse_plain_decimal(" + escaped(line) + ") took " + std::to_string(consumed) + " bytes as " +
           got + ", reference on them " + describe(reference);
}

// The loader's use of the fast path: it parses from a cell's start to the end of
// the line, `cell` followed by `tail`. Checked twice: on that line, and with
// commas after it, as when more cells follow: the fast path reads words at once
// when enough bytes lie ahead, and a short line takes the other way.
inline std::string fast_path_mismatch(std::string_view cell, std::string_view tail) {
    std::string line(cell);
    line += tail;
    std::string problem = fast_path_mismatch_on_line(cell, line);
    if (problem.empty()) problem = fast_path_mismatch_on_line(cell, line + std::string(32, ','));
    return problem;
}

}  // namespace varnel_check
