// The block load (load_blocks) against the model of load_model.h on every path
// (all on the calling thread, one or two workers parsing ahead of the
// consumer), each document whole and in pieces with a right, a short or no
// size hint: the values, the reports in order, the stop out of range (with its
// cell's line, column and text), the bound on column capacity checked after
// every store, and the column runs of a complete load, which hold every value
// of each column. After every load no thread of ours is left.
//
//   load_paths_check [--seed N] [--documents N] [doctest options]
#include <cstdint>
#include <string>

#include "load_model.h"
#include "load_support.h"
#include "memory_load.h"
#include "native_check.h"
#include "table/engine/load/byte_source.h"

namespace {

using varnel_check::LoadWay;
using varnel_check::Rng;
using varnel_check::ThreadsAtStart;

// `text` on every path, whole, then in pieces of a random size.
void check_whole_and_in_pieces(Rng& rng, const std::string& text, const std::string& name) {
    for (const unsigned workers : varnel_check::kPaths) {
        const std::string what = name + " (" + varnel_check::path_name(workers) + ")";
        const LoadWay way{true, workers};
        {
            varnel_check::MemorySource source(text);
            varnel_check::check(what + ", whole", text, source, way);
        }
        {
            const std::uint64_t hints[] = {text.size(), text.size() / 3, 0};
            varnel_check::PieceSource source(text, 1 + rng.below(5000), hints[rng.below(3)]);
            varnel_check::check(what + ", in pieces", text, source, way);
        }
    }
}

void check_large(varnel_check::LargeShape shape) {
    Rng rng = varnel_check::generator(11 + static_cast<std::uint64_t>(shape));
    const varnel_check::LargeDocument large = varnel_check::large_document(shape);
    check_whole_and_in_pieces(rng, large.text, large.name);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "generated documents load as the model says on every path") {
    Rng rng = varnel_check::generator(10);
    for (long d = 0; d < varnel_check::documents(); ++d)
        check_whole_and_in_pieces(rng, varnel_check::generated_document(d), "document " + std::to_string(d));
}

TEST_CASE_FIXTURE(ThreadsAtStart, "large documents of numbers load as the model says over many blocks") {
    check_large(varnel_check::kLargeNumbers);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "unreadable cells spread over many reads are reported in order") {
    check_large(varnel_check::kLargeUnreadable);
}

TEST_CASE_FIXTURE(ThreadsAtStart,
                  "a stop out of range far into a large document names its line, column and text") {
    check_large(varnel_check::kLargeStop);
}

TEST_CASE_FIXTURE(ThreadsAtStart, "lines longer than a chunk load as the model says on every path") {
    Rng rng = varnel_check::generator(14);
    for (long d = 0; d < varnel_check::long_line_documents(); ++d)
        check_whole_and_in_pieces(rng, varnel_check::long_line_document(d),
                                  "document with long lines " + std::to_string(d));
}

}  // namespace
