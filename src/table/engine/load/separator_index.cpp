/*
 * Compares the bytes of a chunk with the separator and the line end and packs the results into
 * 64-bit words, lowest bit first. index_separators hands the chunk to the SSE2 or the AVX2 loop.
 * Both take whole 64-byte blocks and leave the remainder to tail_bits, so they must agree bit for
 * bit. The only state kept between calls is the choice of loop.
 */
#include "table/engine/load/separator_index.h"

#include "table/engine/load/csv_format.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

namespace varnel {
namespace {

// The bits of the bytes of [text, text + size) (size < 64) one at a time: the
// tail of a chunk, where a vector load would read past its end.
std::uint64_t tail_bits(const char* text, std::size_t size) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i)
        if (text[i] == kSeparator || text[i] == kLineEnd) bits |= std::uint64_t{1} << i;
    return bits;
}

template <typename Block64>
void index_with(const char* text, std::size_t size, std::uint64_t* index, Block64&& bits_of_64) {
    std::size_t word = 0;
    for (; (word + 1) * 64 <= size; ++word) index[word] = bits_of_64(text + word * 64);
    // For size 130, two words come from whole blocks and a third from the last 2 bytes. A multiple
    // of 64 writes no extra word, and size 0 writes none at all.
    if (word * 64 < size) index[word] = tail_bits(text + word * 64, size - word * 64);
}

}  // namespace

void index_separators_sse2(const char* text, std::size_t size, std::uint64_t* index) {
    const __m128i comma = _mm_set1_epi8(kSeparator);
    const __m128i newline = _mm_set1_epi8(kLineEnd);
    index_with(text, size, index, [&](const char* block) {
        std::uint64_t bits = 0;
        for (int part = 0; part < 4; ++part) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + part * 16));
            const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(bytes, comma), _mm_cmpeq_epi8(bytes, newline));
            // Each part yields 16 bits, shifted to its place in the word: a comma at byte 3 of
            // part 1 becomes bit 19.
            bits |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(marks)))
                    << (part * 16);
        }
        return bits;
    });
}

// The attribute allows AVX2 instructions in this function alone, so a processor without them must
// not reach it.
__attribute__((target("avx2"))) void index_separators_avx2(const char* text, std::size_t size,
                                                           std::uint64_t* index) {
    const __m256i comma = _mm256_set1_epi8(kSeparator);
    const __m256i newline = _mm256_set1_epi8(kLineEnd);
    std::size_t word = 0;
    for (; (word + 1) * 64 <= size; ++word) {
        const char* block = text + word * 64;
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
        const __m256i low_marks =
            _mm256_or_si256(_mm256_cmpeq_epi8(low, comma), _mm256_cmpeq_epi8(low, newline));
        const __m256i high_marks =
            _mm256_or_si256(_mm256_cmpeq_epi8(high, comma), _mm256_cmpeq_epi8(high, newline));
        // The mask comes back as a signed int. Without the cast to 32 unsigned bits, a mark at
        // byte 31 would sign-extend and set bits 32 to 63 as well.
        index[word] = static_cast<std::uint32_t>(_mm256_movemask_epi8(low_marks)) |
                      static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high_marks)))
                          << 32;
    }
    if (word * 64 < size) index[word] = tail_bits(text + word * 64, size - word * 64);
}

bool has_avx2_separator_index() { return __builtin_cpu_supports("avx2"); }

void index_separators(const char* text, std::size_t size, std::uint64_t* index) {
    using Way = void (*)(const char*, std::size_t, std::uint64_t*);
    // A local static is initialised once even when several threads arrive together, so parsing
    // threads need no lock here.
    static const Way way = has_avx2_separator_index() ? index_separators_avx2 : index_separators_sse2;
    way(text, size, index);
}

}  // namespace varnel

#endif
