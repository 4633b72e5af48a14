// Where the CSV loader takes its bytes from: a file (file_reader.h), or memory in the checks and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "table/engine/load/wait_hooks.h"

namespace varnel {

class ByteSource {
public:
    // Copies up to `capacity` bytes into `destination` and returns how many; 0
    // only at the end of the input. A read error throws (std::system_error).
    virtual std::size_t read(char* destination, std::size_t capacity) = 0;

    // Total size of the input in bytes when known in advance, else 0. Used only
    // to size columns; the input may turn out shorter or longer.
    virtual std::uint64_t size_hint() const = 0;

    // Before the first read of a load that meant to read on worker threads
    // and found none running: every read comes on the calling thread, its
    // waits between `hooks`, as in a load without workers.
    virtual void read_on_calling_thread(WaitHooks* /*hooks*/) {}

protected:
    ~ByteSource() = default;
};

}  // namespace varnel
