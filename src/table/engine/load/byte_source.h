// Where the CSV loader takes its bytes from: a file, or memory in benchmarks and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A byte source over memory that the caller keeps alive.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}

    std::size_t read(char* destination, std::size_t capacity) override {
        const std::size_t count = capacity < bytes_.size() ? capacity : bytes_.size();
        if (count != 0) std::memcpy(destination, bytes_.data(), count);
        bytes_.remove_prefix(count);
        return count;
    }

    std::uint64_t size_hint() const override { return size_; }

private:
    std::string_view bytes_;  // the part not read yet
    std::uint64_t size_;
};

}  // namespace varnel
