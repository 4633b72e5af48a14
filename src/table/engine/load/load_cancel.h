// Stopping a load's workers.
#pragma once

#include <atomic>
#include <exception>

#include "table/engine/stop_check.h"

namespace varnel {

// Thrown on a worker when its load was cancelled; never reaches the consumer.
struct LoadCancelled : std::exception {
    const char* what() const noexcept override { return "load cancelled"; }
};

// Stops the workers: a flag checked before every read, and a descriptor that turns
// readable at the same moment, for a worker that waits on a pipe or FIFO (see
// FileReader::wake_on).
class LoadCancel final : public StopCheck {
public:
    LoadCancel();
    LoadCancel(const LoadCancel&) = delete;
    LoadCancel& operator=(const LoadCancel&) = delete;
    ~LoadCancel();

    void cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Readable once cancel() has run; -1 when no descriptor could be made.
    int descriptor() const { return descriptor_; }
    // Throws LoadCancelled once cancel() has run.
    void check() override;

private:
    std::atomic<bool> cancelled_{false};
    int descriptor_ = -1;
};

}  // namespace varnel
