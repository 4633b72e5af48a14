// Every way of building the separator index (SSE2, AVX2, and the one chosen
// at run time) against a byte-by-byte reading, on random texts
// of every length up to a few hundred bytes at every alignment, with bytes
// drawn to make separators common and with all 256 byte values. A way the
// processor lacks is skipped and said so.
//
//   separator_index_check [--seed N] [doctest options: -tc="AVX2*"]
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "check_support.h"
#include "native_check.h"
#include "table/engine/load/separator_index.h"

namespace {

using Way = void (*)(const char*, std::size_t, std::uint64_t*);

std::vector<std::uint64_t> expected_index(const char* text, std::size_t size) {
    std::vector<std::uint64_t> index(varnel::separator_index_words(size), 0);
    for (std::size_t i = 0; i < size; ++i)
        if (text[i] == ',' || text[i] == '\n') index[i / 64] |= std::uint64_t{1} << (i % 64);
    return index;
}

// 20,000 texts from the seed, the same for every way, each against the
// byte-by-byte reading; a way the processor lacks is skipped and said so.
void check_way(const char* name, Way way, bool available) {
    if (!available) {
        MESSAGE(name << " way skipped: this processor lacks it");
        return;
    }
    varnel_check::Rng rng(static_cast<std::uint64_t>(varnel_check::option("--seed", 20261214)));
    std::vector<char> buffer(512 + 64);
    std::vector<std::uint64_t> got(16);
    for (int round = 0; round < 20000; ++round) {
        const std::size_t size = rng.below(400);
        const std::size_t offset = rng.below(64);  // every alignment
        char* text = buffer.data() + offset;
        const bool any_byte = rng.below(4) == 0;
        static const char kCommon[] = ",\n0123456789.-e\r";
        for (std::size_t i = 0; i < size; ++i)
            text[i] = any_byte ? static_cast<char>(rng.below(256)) : kCommon[rng.below(sizeof kCommon - 1)];
        const std::vector<std::uint64_t> expected = expected_index(text, size);
        // Words past the index must be left alone: fill them with a marker.
        std::fill(got.begin(), got.end(), 0xA5A5A5A5A5A5A5A5ULL);
        way(text, size, got.data());
        const bool same = std::equal(expected.begin(), expected.end(), got.begin()) &&
                          got[expected.size()] == 0xA5A5A5A5A5A5A5A5ULL;
        if (!same)
            varnel_check::report(std::to_string(size) + " bytes at offset " + std::to_string(offset) +
                                 " (round " + std::to_string(round) + ")");
    }
}

TEST_CASE("SSE2") { check_way("SSE2", varnel::index_separators_sse2, true); }
TEST_CASE("AVX2") { check_way("AVX2", varnel::index_separators_avx2, varnel::has_avx2_separator_index()); }
TEST_CASE("the way chosen at run time") { check_way("chosen", varnel::index_separators, true); }

}  // namespace
