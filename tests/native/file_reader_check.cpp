// FileReader holds one descriptor at a time: opening again, also a path that
// fails, closes the file it had, and destruction closes the last one.
//
//   file_reader_check [doctest options]
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "native_check.h"
#include "table/engine/load/file_reader.h"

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

// A small file of its own, removed at the end.
class TemporaryFile {
public:
    TemporaryFile() {
        const char* folder = std::getenv("TMPDIR");
        path_ = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/file_reader_XXXXXX";
        const int descriptor = mkstemp(path_.data());
        REQUIRE(descriptor >= 0);
        REQUIRE(write(descriptor, "a\n1\n", 4) == 4);
        close(descriptor);
    }
    ~TemporaryFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST_CASE("reopening keeps one descriptor") {
    const TemporaryFile file;
    const std::string& path = file.path();
    const int before = open_descriptors();
    {
        varnel::FileReader reader;
        for (int round = 0; round < 1000; ++round) {
            INFO("round " << round);
            REQUIRE(reader.open(path));
            if (round % 10 == 0) REQUIRE_FALSE(reader.open(path + "/not-there"));
        }
        CHECK(open_descriptors() <= before + 1);
    }
    CHECK(open_descriptors() == before);
}

}  // namespace
