/*
 * Supplies a load with bytes from one descriptor, which a successful open sets together with its
 * regular-file flag and size hint, and close resets. Each pass of the read loop runs the interrupt
 * check first, then waits if the input may stall, then reads; a signal or wake-up starts a new
 * pass, so only the check's exception turns either into a stop.
 */
#include "table/engine/file_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace varnel {

FileReader::~FileReader() { close(); }

void FileReader::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    regular_ = false;
    size_hint_ = 0;
}

bool FileReader::open(const std::string& path) {
    close();
    if (path.find('\0') != std::string::npos) return false;
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status;
    // Opening a directory read-only succeeds, so it is turned away here; asking the descriptor,
    // not the path, describes the very file opened.
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        return false;
    }
    descriptor_ = descriptor;
    regular_ = S_ISREG(status.st_mode);
    size_hint_ = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
    return true;
}

std::size_t FileReader::read(char* destination, std::size_t capacity) {
    for (;;) {
        if (interrupts_ != nullptr) interrupts_->check();
        if (wake_descriptor_ >= 0 && !regular_) {
            pollfd waits[2] = {{descriptor_, POLLIN, 0}, {wake_descriptor_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            // Looked at before the input, so a wake-up wins even when data is ready. Nothing here
            // drains the descriptor: a check that returned would loop.
            if (waits[1].revents != 0) continue;  // the check above decides
        }
        const ssize_t count = ::read(descriptor_, destination, capacity);
        // May be less than capacity; 0 is the end of the input.
        if (count >= 0) return static_cast<std::size_t>(count);
        // EINTR: a signal arrived while the read waited (a stalled pipe or FIFO);
        // the check above runs before the read is tried again.
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
    }
}

}  // namespace varnel
