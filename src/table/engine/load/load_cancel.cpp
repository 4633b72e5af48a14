#include "table/engine/load/load_cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace varnel {

LoadCancel::LoadCancel() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LoadCancel::~LoadCancel() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

void LoadCancel::cancel() {
    // Set before the write, so a worker woken by the descriptor already sees it.
    cancelled_.store(true, std::memory_order_release);
    if (descriptor_ >= 0) {
        const std::uint64_t one = 1;
        // Nothing to do on failure: the counter is then already far from zero.
        [[maybe_unused]] const ssize_t written = ::write(descriptor_, &one, sizeof one);
    }
}

void LoadCancel::check() {
    if (cancelled()) throw LoadCancelled();
}

}  // namespace varnel
