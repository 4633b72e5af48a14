// Where the commas and newlines of a chunk of CSV text are, as one bit per
// byte: bit i of word w is set when byte 64 * w + i is ',' or '\n'. The loader
// walks a chunk's cells by these bits instead of searching each line and each
// cell for its end.
//
// Built 64 bytes at a time with the widest vectors the processor has (SSE2,
// which every x86-64 processor has, or AVX2), chosen once at run time; both
// ways give the same bits. x86-64 only: elsewhere the loader finds each cell's
// end with memchr, as it does in a chunk that holds a '\r' (chunk_parser.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

// Whether this processor has the index (x86-64 only).
#if defined(__x86_64__)
inline constexpr bool kSeparatorIndexBuilt = true;
#else
inline constexpr bool kSeparatorIndexBuilt = false;
#endif

// Words needed for the index of `size` bytes.
constexpr std::size_t separator_index_words(std::size_t size) { return (size + 63) / 64; }

// Fills separator_index_words(size) words of `index` for [text, text + size).
// Bits past `size` in the last word are zero.
void index_separators(const char* text, std::size_t size, std::uint64_t* index);

// Each way on its own, for tests; the AVX2 way only where
// has_avx2_separator_index.
void index_separators_sse2(const char* text, std::size_t size, std::uint64_t* index);
void index_separators_avx2(const char* text, std::size_t size, std::uint64_t* index);
bool has_avx2_separator_index();

// Walks the set bits of an index in order.
class SeparatorCursor {
public:
    SeparatorCursor(const std::uint64_t* index, std::size_t words) : index_(index), words_(words) {
        bits_ = words_ != 0 ? index_[0] : 0;
    }

    // The position of the next separator, or `none` when there is no more.
    std::size_t next(std::size_t none) {
        while (bits_ == 0) {
            if (++word_ >= words_) return none;
            bits_ = index_[word_];
        }
        const std::size_t position = word_ * 64 + static_cast<std::size_t>(__builtin_ctzll(bits_));
        bits_ &= bits_ - 1;
        return position;
    }

private:
    const std::uint64_t* index_;
    std::size_t words_;
    std::size_t word_ = 0;
    std::uint64_t bits_;
};

}  // namespace varnel
