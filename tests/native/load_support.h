// What the checks of the block load (load_*_check.cpp) share: the paths it
// takes (all on the calling thread, one, two or many workers parsing ahead of
// the consumer), the documents the scenarios load, a load held to the model of
// load_model.h, and the count of our threads, none of which may outlive a load.
//
// Every document derives from the seed (--seed) and its own index, so that
// "document 12" is the same text in every scenario that loads it; a case's own
// draws (the sizes of pieces, which report throws) come from a generator of
// the case's.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "check_support.h"
#include "conversion_checks.h"
#include "load_model.h"
#include "memory_load.h"
#include "native_check.h"
#include "table/engine/load/byte_source.h"
#include "table/engine/load/load_block.h"

namespace varnel_check {

// The load's paths by their worker threads: 0 runs all on the calling thread;
// 8 and 16, as many as load_file starts on larger machines, hand in many blocks
// at once (more workers than CPUs on most machines, which mixes them more).
inline constexpr unsigned kPaths[] = {0, 1, 2, 8, 16};

inline std::string path_name(unsigned workers) {
    return workers == 0 ? "calling thread" : std::to_string(workers) + " workers";
}

inline std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(tasks);
    }
    return count;
}

// The threads after a first load with a worker: ThreadSanitizer starts a thread
// of its own at the first thread the program makes. (The Python tests check
// that a load leaves the interpreter alone with its threads.)
inline std::size_t threads_at_start = 0;

// A joined thread can stay listed for a moment: the kernel wakes the joiner
// before it removes the thread. Wait up to a second for the listing to settle.
inline void expect_one_thread(const std::string& after) {
    std::size_t count = thread_count();
    for (int wait = 0; count != threads_at_start && wait < 1000; ++wait) {
        ::usleep(1000);
        count = thread_count();
    }
    if (count != threads_at_start) report(std::to_string(count) + " threads after " + after);
}

// The fixture of every case: sets threads_at_start, from a first load made once.
struct ThreadsAtStart {
    ThreadsAtStart() {
        static const std::size_t count = [] {
            varnel_check::MemorySource source("a\n1\n");
            check_load("a\n1\n", source, nullptr, LoadWay{true, 2});
            return thread_count();
        }();
        threads_at_start = count;
    }
};

// A generator of its own for each case and each document, so that they give
// the same inputs whichever cases run with them.
inline Rng generator(std::uint64_t stream) {
    return Rng(static_cast<std::uint64_t>(option("--seed", 20240611)) ^ stream);
}

// How many generated documents a scenario loads; ThreadSanitizer asks for fewer.
inline long documents() { return option("--documents", 300); }

// `text` loaded over `source` the way `way` says, against the model; then no
// thread of ours is left.
inline void check(const std::string& what, const std::string& text, varnel::ByteSource& source,
                  const LoadWay& way) {
    const std::string problem = check_load(text, source, nullptr, way);
    if (!problem.empty()) report(what + ": " + problem + "; the document starts " + escaped(text, 200));
    expect_one_thread(what);
}

// A cell: mostly numbers, some markers, some with no number (reported), and
// now and then one out of range when `out_of_range_percent` allows.
inline std::string random_cell(Rng& rng, unsigned no_number_percent, unsigned out_of_range_percent) {
    static const char* const markers[] = {"", "NaN", "nan", "NAN", " 7", "12abc", "0x1p3", "-inf", "1e-5"};
    static const char* const bad[] = {"x", "abc", "-", " ", ".", "e5", "\"1\"", "\xff"};
    if (rng.chance(out_of_range_percent)) return rng.chance(50) ? "1e999" : "1e-400";
    if (rng.chance(no_number_percent)) return bad[rng.below(std::size(bad))];
    if (rng.chance(10)) return markers[rng.below(std::size(markers))];
    const std::uint64_t micro = rng.next() % 1000000000;
    char text[32];
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%06" PRIu64, rng.chance(40) ? "-" : "", micro / 1000000,
                  micro % 1000000);
    return text;
}

// A document of `rows` lines under a header of 1 to 6 names, repeats allowed;
// short lines, surplus cells, empty lines and carriage returns mixed in.
inline std::string document(Rng& rng, std::size_t rows, unsigned no_number_percent,
                            unsigned out_of_range_permille) {
    static const char* const names[] = {"a", "b", "c", "a", "", "long name"};
    const std::size_t width = 1 + rng.below(6);
    std::string text;
    for (std::size_t i = 0; i < width; ++i) (text += i == 0 ? "" : ",") += names[rng.below(std::size(names))];
    text += rng.chance(20) ? "\r\n" : "\n";
    for (std::size_t row = 0; row < rows; ++row) {
        if (rng.chance(2)) {
            text += rng.chance(50) ? "\n" : "\r\n";
            continue;
        }
        std::size_t cells = width;
        if (rng.chance(10)) cells = rng.below(width + 3);
        for (std::size_t i = 0; i < cells; ++i) {
            if (i != 0) text += ',';
            const bool out_of_range = rng.below(1000 * width) < out_of_range_permille;
            text += random_cell(rng, no_number_percent, out_of_range ? 100 : 0);
        }
        if (rng.chance(3)) text += ',';
        text += '\n';
    }
    if (rng.chance(30) && !text.empty()) text.pop_back();  // no newline after the last line
    return text;
}

// The generator of document `index` of a family.
inline Rng document_generator(std::uint64_t family, long index) {
    return generator(family << 32 | static_cast<std::uint64_t>(index));
}

// Generated document `index`: up to 300 lines, one in five with numbers out of
// range among its cells.
inline std::string generated_document(long index) {
    Rng rng = document_generator(1, index);
    return document(rng, rng.below(300), 10, rng.chance(20) ? 3 : 0);
}

// A line of at least `bytes` cells of document()'s kinds, most of them past
// any header's last name; now and then a carriage return among them.
inline std::string long_line(Rng& rng, std::size_t bytes) {
    std::string line;
    while (line.size() < bytes) {
        if (rng.chance(1)) line += '\r';
        line += random_cell(rng, 3, 0);
        line += ',';
    }
    return line;
}

// Document `index` with lines longer than a chunk: a document() with such
// lines put in at line starts (cells past the header, carriage returns,
// unreadable cells, numbers out of range), and now and then a header as long
// (many names, repeats among them).
inline std::string long_line_document(long index) {
    Rng rng = document_generator(2, index);
    std::string text = document(rng, 40, 5, 0);
    if (rng.chance(25)) {
        std::string header;
        while (header.size() < varnel::kChunkBytes + 1000)
            header += "n" + std::to_string(rng.below(5000)) + ",";
        text.insert(0, header);
    }
    const std::size_t lines = 1 + rng.below(3);
    for (std::size_t i = 0; i < lines; ++i) {
        std::string line = long_line(rng, varnel::kChunkBytes + rng.below(3 * varnel::kChunkBytes));
        // A single huge cell now and then: unreadable, or a number and then junk.
        if (rng.chance(20)) line = (rng.chance(50) ? "12" : "") + std::string(varnel::kChunkBytes + 7, 'x');
        // Now and then a number out of range within the line (a stop only
        // under a header as long) or on the next line: the stop's line is
        // counted across chunks of one line each.
        if (rng.chance(30)) {
            const std::size_t comma = line.find(',', rng.below(line.size()));
            if (comma != std::string::npos) line.insert(comma + 1, "1e999,");
        }
        if (rng.chance(20)) line += "\n1e-400";
        const std::size_t after = text.find('\n', rng.below(text.size()));
        if (after == std::string::npos)
            text += "\n" + line;  // the last line, without a newline
        else
            text.insert(after + 1, line + "\n");
    }
    return text;
}

// How many documents with long lines a scenario loads.
inline long long_line_documents() { return std::max(2L, documents() / 50); }

// Documents of several blocks each: full blocks, reports spread over many
// reads, and one stop out of range far in.
struct LargeDocument {
    std::string name;
    std::string text;
};

enum LargeShape { kLargeNumbers, kLargeUnreadable, kLargeStop };

inline LargeDocument large_document(LargeShape shape) {
    struct Shape {
        const char* name;
        std::size_t rows;
        unsigned no_number_percent;
    };
    static constexpr Shape kShapes[] = {
        {"large, numbers", 120000, 0},
        {"large, some unreadable cells", 60000, 2},
        {"large, a stop out of range", 60000, 1},
    };
    const Shape& chosen = kShapes[shape];
    Rng rng = generator(1 + static_cast<std::uint64_t>(shape));
    std::string text = document(rng, chosen.rows, chosen.no_number_percent, 0);
    if (shape == kLargeStop) {
        const std::size_t line = text.find('\n', text.size() * 3 / 4);
        text.insert(line + 1, "1e999\n");
    }
    return {chosen.name, text};
}

inline std::vector<LargeDocument> large_documents() {
    return {large_document(kLargeNumbers), large_document(kLargeUnreadable), large_document(kLargeStop)};
}

}  // namespace varnel_check
