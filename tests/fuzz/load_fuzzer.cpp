// libFuzzer harness for the CSV loading core: line and cell splitting, the
// inline fast number path and the reference conversion, with the console
// replaced by a recorder. For every input the loader must not crash or trip a
// sanitizer, and must produce exactly what the plain model of the rules in
// tests/native/load_model.h produces: the header's cells as the column order,
// each cell's reference value (or the missing value) in its column, nothing from
// cells past the header, the same cells reported as unconvertible, and
// a stop (LoadEnd::kNumberOutOfRange) at the first number out of range. At every read
// and at the end, the columns must hold no more spare capacity than the input
// size (the size hint, or the bytes read when there are more) plus a small
// allowance, whatever the header repeats or names.
//
// Each input goes through load_csv and through load_blocks on the calling
// thread, which also hands every value on in column runs.
//
// The first byte chooses how the rest reaches the loader: all at once (below
// 128) or in pieces of 1 to 32 bytes with a size hint that is right, too small,
// too large or absent, as a pipe or a file that changes while it is read gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "load_model.h"
#include "memory_load.h"
#include "table/engine/load/byte_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned mode = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Through load_csv, and through load_blocks on the calling thread, whose
    // column runs (held, handed out when due and at the end) must hold every
    // value of a complete load.
    for (const bool blocks : {false, true}) {
        const varnel_check::LoadWay way{blocks, 0};
        std::string problem;
        if (mode < 128) {
            varnel_check::MemorySource source(text);
            problem = varnel_check::check_load(text, source, nullptr, way);
        } else {
            const std::size_t piece = (mode & 31) + 1;
            const std::uint64_t hints[] = {text.size(), text.size() / 3, text.size() * 5 + 1, 0};
            varnel_check::PieceSource source(text, piece, hints[(mode >> 5) & 3]);
            problem = varnel_check::check_load(text, source, nullptr, way);
        }
        if (!problem.empty()) {
            std::fprintf(stderr, "%s disagrees with the model: %s\ninput: %s\n",
                         blocks ? "load_blocks" : "load_csv", problem.c_str(),
                         varnel_check::escaped(text, 2000).c_str());
            std::abort();
        }
    }
    return 0;
}
