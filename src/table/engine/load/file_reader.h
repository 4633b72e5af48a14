// Reading a CSV file through a plain file descriptor in large blocks. The file is
// never mapped into memory: a file truncated while mapped would kill the process
// with SIGBUS instead of ending the read.
#pragma once

#include <string>

#include "table/engine/load/byte_source.h"
#include "table/engine/load/wait_hooks.h"
#include "table/engine/stop_check.h"

namespace varnel {

class FileReader final : public ByteSource {
public:
    FileReader() = default;
    // `interrupts` is asked before every read and again whenever a read was
    // interrupted by a signal, so that a long load (a huge file, a single huge
    // line, a pipe that stalls) can be stopped between blocks.
    explicit FileReader(StopCheck& interrupts) : interrupts_(&interrupts), own_interrupts_(&interrupts) {}
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    // Opens `path` for reading, closing any file opened before. False when it
    // cannot be opened, names a directory, or holds a NUL byte (no file has such
    // a name; the bytes before it name another one). Nothing stays open on failure.
    // The open itself may wait (a FIFO waits for a writer): between `hooks`,
    // when given; a signal that interrupts it runs the interrupt check, which
    // may throw, and the open is tried again.
    bool open(const std::string& path, WaitHooks* hooks = nullptr);

    // The check to make before each read from now on.
    void check_with(StopCheck& interrupts) { interrupts_ = &interrupts; }

    // A pipe, FIFO or terminal is read without blocking: when it has nothing to
    // read, the reader waits for it to turn readable, and for `descriptor`
    // too, which must turn readable when the interrupt check is to stop the
    // read (the check then throws). Regular files are read as they come.
    void wake_on(int descriptor) { wake_descriptor_ = descriptor; }

    // Without a wake descriptor, a reader waiting on a pipe runs the interrupt
    // check every kWaitSliceMilliseconds, and waits between `hooks`.
    void wait_with(WaitHooks* hooks) { hooks_ = hooks; }

    // Back to the check given at construction, without a wake descriptor,
    // waiting between `hooks`.
    void read_on_calling_thread(WaitHooks* hooks) override {
        interrupts_ = own_interrupts_;
        wake_descriptor_ = -1;
        hooks_ = hooks;
    }

    // Throws std::system_error with the errno of a failed read, and whatever the
    // interrupt check and the hooks throw.
    std::size_t read(char* destination, std::size_t capacity) override;
    std::uint64_t size_hint() const override { return size_hint_; }

private:
    void close();
    // Until the descriptor may have something to read, or the wake
    // descriptor turned readable, or a slice passed.
    void wait_readable();

    StopCheck* interrupts_ = nullptr;
    StopCheck* own_interrupts_ = nullptr;
    int descriptor_ = -1;
    int wake_descriptor_ = -1;
    WaitHooks* hooks_ = nullptr;
    bool regular_ = false;
    std::uint64_t size_hint_ = 0;
};

}  // namespace varnel
