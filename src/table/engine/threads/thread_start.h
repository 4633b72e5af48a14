// Starting the threads that run beside the calling thread (a load's workers,
// the arena warmers), and readying any thread to throw: glibc allocates a
// thread's C++ exception state on its first throw and ends the process when
// it cannot, so each thread makes it before its work can run short of
// memory (docs/design.md, "Workers").
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace varnel {

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpu_count();

// Puts the calling thread's exception state in place, once per thread. False
// when memory is too short for it: the thread must then not throw.
bool prepare_exception_state() noexcept;

// For a thread that reports by throwing (the interpreter's, as a call comes
// in): as prepare_exception_state, and when memory is too short for it, the
// state is made from memory kept back for that moment and std::bad_alloc
// thrown. Keeping that memory starts with the first call.
void prepare_calling_thread();

// What start_threads needs beside its template: every signal blocked while
// the threads are made (they inherit the mask: the interpreter's handlers
// must run on the thread that holds its lock), and each new thread's word on
// whether it got its exception state.
class ThreadStartGate {
public:
    explicit ThreadStartGate(std::size_t count);
    ThreadStartGate(const ThreadStartGate&) = delete;
    ThreadStartGate& operator=(const ThreadStartGate&) = delete;
    ~ThreadStartGate();

    // On new thread `index`, first thing: false when it must return at once.
    bool arrive(std::size_t index) noexcept;
    // On the starting thread, once `started` threads were made from `first`
    // on: waits for each to arrive, joins those that must return and drops
    // them from `threads`. Returns how many run.
    unsigned settle(std::vector<std::thread>& threads, std::size_t first, std::size_t started) noexcept;

private:
    struct State;
    State* state_;
};

// Starts up to `count` threads running `body()`, appended to `threads`, each
// with its exception state in place before `body` runs. A thread that the
// system refuses (no memory for it, a limit on threads) or that cannot get
// its state does not count: returns how many run `body`, 0 to `count`.
// Throws only std::bad_alloc, before any thread starts.
template <typename Body>
unsigned start_threads(std::vector<std::thread>& threads, unsigned count, const Body& body) {
    threads.reserve(threads.size() + count);
    const std::size_t first = threads.size();
    ThreadStartGate gate(count);
    std::size_t started = 0;
    for (; started < count; ++started) {
        try {
            threads.emplace_back([&gate, body, started] {
                if (gate.arrive(started)) body();
            });
        } catch (const std::exception&) {  // std::system_error, std::bad_alloc: fewer threads
            break;
        }
    }
    return gate.settle(threads, first, started);
}

}  // namespace varnel
