// FileReader holds one descriptor at a time: opening again, also a path that
// fails, closes the file it had, and destruction closes the last one.
//
//   file_reader_check FILE
#include <dirent.h>

#include <cstdio>
#include <string>

#include "table/engine/file_reader.h"

namespace {

// Counts the entries of the process's descriptor folder. "." and "..", and the descriptor opendir
// itself holds, are counted too, so only differences between two calls mean anything.
int open_descriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    int count = 0;
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: file_reader_check FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    const int before = open_descriptors();
    {
        // The inner block ends the reader's life before the last count, so that its destructor is
        // checked too.
        varnel::FileReader reader;
        for (int round = 0; round < 1000; ++round) {
            if (!reader.open(path)) {
                std::printf("MISMATCH cannot open %s\n", path.c_str());
                return 1;
            }
            // Every tenth round, 0 to 990, also tries a path below FILE, which cannot exist when
            // FILE is a regular file.
            if (round % 10 == 0 && reader.open(path + "/not-there")) {
                std::printf("MISMATCH opened a path that does not exist\n");
                return 1;
            }
        }
        // Round 999 ends on a successful open, so one descriptor more than before is allowed here.
        if (open_descriptors() > before + 1) {
            std::printf("MISMATCH %d descriptors open with one reader, %d before\n", open_descriptors(),
                        before);
            return 1;
        }
    }
    if (open_descriptors() != before) {
        std::printf("MISMATCH %d descriptors open after the reader, %d before\n", open_descriptors(), before);
        return 1;
    }
    std::printf("no mismatch: %d descriptors open before and after 1,000 opens\n", before);
    return 0;
}
