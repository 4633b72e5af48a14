// The waits of the thread that drives a load, bracketed for whoever drives
// it: that thread may hold a lock that other threads need (an interpreter's
// lock, which the thread feeding a pipe may be waiting for), and gives it up
// for a wait that may be long: a blocking open, a wait for a pipe or FIFO to
// turn readable, a wait for the workers; and for freeing a table's memory.
#pragma once

namespace varnel {

// The longest a wait of that thread lasts before it looks for signals again.
inline constexpr int kWaitSliceMilliseconds = 10;

class WaitHooks {
public:
    // Just before the wait. Until after_wait returns, the thread touches
    // nothing of the driver's.
    virtual void before_wait() noexcept {}
    // Just after the wait, in plain code (never from a destructor); may throw,
    // and the load then stops with that exception.
    virtual void after_wait() {}

protected:
    ~WaitHooks() = default;
};

// Runs `wait`, which must not throw, between the hooks (when given).
template <typename Wait>
auto run_wait(WaitHooks* hooks, Wait&& wait) {
    if (hooks != nullptr) hooks->before_wait();
    const auto result = wait();
    if (hooks != nullptr) hooks->after_wait();
    return result;
}

}  // namespace varnel
