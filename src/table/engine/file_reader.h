// Reading a CSV file through a plain file descriptor in large blocks. The file is
// never mapped into memory: a file truncated while mapped would kill the process
// with SIGBUS instead of ending the read.
#pragma once

#include <string>

#include "table/engine/byte_source.h"

namespace varnel {

// Asked before every read and again whenever a read was interrupted by a signal,
// so that a long load (a huge file, a single huge line, a pipe that stalls) can
// be stopped between blocks. Stops the load by throwing.
class ReadInterruptCheck {
public:
    virtual void check() = 0;

protected:
    ~ReadInterruptCheck() = default;
};

class FileReader final : public ByteSource {
public:
    FileReader() = default;
    explicit FileReader(ReadInterruptCheck& interrupts) : interrupts_(&interrupts) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    // Opens `path` for reading, closing any file opened before. False when it
    // cannot be opened, names a directory, or holds a NUL byte (no file has such
    // a name; the bytes before it name another one). Nothing stays open on failure.
    bool open(const std::string& path);

    // The check to make before each read from now on.
    void check_with(ReadInterruptCheck& interrupts) { interrupts_ = &interrupts; }

    // Makes a read that would wait on a pipe, FIFO or terminal wait for
    // `descriptor` too, and run the interrupt check once it turns readable (the
    // check must then throw). Regular files are read without waiting for it.
    void wake_on(int descriptor) { wake_descriptor_ = descriptor; }

    // Throws std::system_error with the errno of a failed read, and whatever the
    // interrupt check throws.
    std::size_t read(char* destination, std::size_t capacity) override;
    std::uint64_t size_hint() const override { return size_hint_; }

private:
    void close();

    ReadInterruptCheck* interrupts_ = nullptr;
    int descriptor_ = -1;
    int wake_descriptor_ = -1;
    bool regular_ = false;
    std::uint64_t size_hint_ = 0;
};

}  // namespace varnel
