#include "table/engine/load/file_reader.h"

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

bool FileReader::open(const std::string& path, WaitHooks* hooks) {
    close();
    if (path.find('\0') != std::string::npos) return false;
    int descriptor;
    for (;;) {
        // Blocking: a FIFO opened without O_NONBLOCK waits for its writer (with
        // it, a FIFO without a writer would read as empty).
        struct Opened {
            int descriptor;
            int error;
        };
        const Opened opened = run_wait(hooks, [&path]() noexcept {
            const int result = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return Opened{result, errno};
        });
        descriptor = opened.descriptor;
        if (descriptor >= 0) break;
        if (opened.error != EINTR) return false;
        // A signal while the open waited: its handler may stop the load.
        if (interrupts_ != nullptr) interrupts_->check();
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(descriptor);
        return false;
    }
    regular_ = S_ISREG(status.st_mode);
    // Anything else may wait for input without end: it is read without
    // blocking and waited for in poll, which a wake descriptor or a time slice
    // can always interrupt. A read that blocked could not be: a second reader
    // of a FIFO may take the bytes that poll saw. (The flag belongs to this
    // open file description alone.)
    if (!regular_) {
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
            ::close(descriptor);
            return false;
        }
    }
    descriptor_ = descriptor;
    size_hint_ = regular_ ? static_cast<std::uint64_t>(status.st_size) : 0;
    return true;
}

void FileReader::wait_readable() {
    pollfd waits[2] = {{descriptor_, POLLIN, 0}, {wake_descriptor_, POLLIN, 0}};
    const bool woken = wake_descriptor_ >= 0;
    struct Polled {
        int result;
        int error;
    };
    const Polled polled = run_wait(hooks_, [&waits, woken]() noexcept {
        const int result = ::poll(waits, woken ? 2 : 1, woken ? -1 : kWaitSliceMilliseconds);
        return Polled{result, errno};
    });
    // EINTR: a signal; the interrupt check runs before the next read.
    if (polled.result < 0 && polled.error != EINTR)
        throw std::system_error(polled.error, std::generic_category(), "poll");
}

std::size_t FileReader::read(char* destination, std::size_t capacity) {
    for (;;) {
        if (interrupts_ != nullptr) interrupts_->check();
        const ssize_t count = ::read(descriptor_, destination, capacity);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_readable();
        } else if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "read");
        }
    }
}

}  // namespace varnel
