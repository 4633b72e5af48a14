#include "table/engine/threads/thread_start.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

// The C++ ABI's entry to the calling thread's exception state. Both runtimes
// the module is built with export it; only libstdc++'s cxxabi.h declares it.
extern "C" void* __cxa_get_globals() noexcept;

namespace varnel {
namespace {

// What a thread's exception state may take, allocated and freed before the
// state is made, so that the allocation the state makes finds the room.
constexpr std::size_t kExceptionStateRoom = std::size_t{64} << 10;
// Kept back for a calling thread that finds memory too short for that room:
// above malloc's mapping threshold, so that freeing it returns its address
// space at once (an address-space limit is what runs short).
constexpr std::size_t kCallingThreadReserve = std::size_t{256} << 10;

pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t prepared_key;
bool key_made = false;
char prepared_mark;  // the key's value on a thread whose state is in place
std::atomic<void*> reserve{nullptr};

// Whether a small allocation can fail at all: under a limit on the address
// space or the data segment, or the kernel's strict overcommit. Elsewhere the
// system kills a process short of memory rather than refuse it one.
bool allocations_may_fail() noexcept {
    rlimit limit{};
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA})
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
    // Read without stdio, whose buffer would be an allocation of its own.
    static const bool strict_overcommit = [] {
        const int file = ::open("/proc/sys/vm/overcommit_memory", O_RDONLY | O_CLOEXEC);
        if (file < 0) return false;
        char mode = 0;
        const bool read = ::read(file, &mode, 1) == 1;
        ::close(file);
        return read && mode == '2';
    }();
    return strict_overcommit;
}

void make_key() { key_made = pthread_key_create(&prepared_key, nullptr) == 0; }

void make_state() noexcept {
    // Kept in a volatile, so that no declaration of it as const lets the
    // call be left out.
    void* volatile state = __cxa_get_globals();
    static_cast<void>(state);
    // Without the mark (no key, or no room for it) the next call makes the
    // state again, at the cost of an allocation.
    if (key_made) static_cast<void>(pthread_setspecific(prepared_key, &prepared_mark));
}

}  // namespace

unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

bool prepare_exception_state() noexcept {
    pthread_once(&key_once, make_key);
    if (key_made && pthread_getspecific(prepared_key) != nullptr) return true;
    void* const room = std::malloc(kExceptionStateRoom);
    if (room == nullptr) return false;
    std::free(room);
    make_state();
    return true;
}

void prepare_calling_thread() {
    if (prepare_exception_state()) {
        if (reserve.load(std::memory_order_relaxed) == nullptr) {
            void* kept = std::malloc(kCallingThreadReserve);
            void* none = nullptr;
            if (kept != nullptr && !reserve.compare_exchange_strong(none, kept)) std::free(kept);
        }
        return;
    }
    std::free(reserve.exchange(nullptr));
    make_state();
    throw std::bad_alloc();
}

struct ThreadStartGate::State {
    std::mutex mutex;
    std::condition_variable arrived_changed;
    std::size_t arrived = 0;
    std::unique_ptr<bool[]> ready;
    sigset_t previous_mask;
};

ThreadStartGate::ThreadStartGate(std::size_t count) : state_(new State) {
    state_->ready.reset(new (std::nothrow) bool[count == 0 ? 1 : count]());
    if (state_->ready == nullptr) {
        delete state_;
        throw std::bad_alloc();
    }
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &state_->previous_mask);
}

ThreadStartGate::~ThreadStartGate() { delete state_; }

bool ThreadStartGate::arrive(std::size_t index) noexcept {
    // The state's allocation gives a new thread an allocator arena of its
    // own, which slows the load it works for: made ahead only where an
    // allocation can fail (elsewhere the first throw makes it).
    const bool ready = !allocations_may_fail() || prepare_exception_state();
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ready[index] = ready;
    ++state_->arrived;
    // Under the lock: the starting thread may free the gate once it has seen this.
    state_->arrived_changed.notify_all();
    return ready;
}

unsigned ThreadStartGate::settle(std::vector<std::thread>& threads, std::size_t first,
                                 std::size_t started) noexcept {
    pthread_sigmask(SIG_SETMASK, &state_->previous_mask, nullptr);
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->arrived_changed.wait(lock, [&] { return state_->arrived == started; });
    }
    std::size_t kept = first;
    for (std::size_t i = 0; i < started; ++i) {
        std::thread& thread = threads[first + i];
        if (state_->ready[i]) {
            if (kept != first + i) threads[kept] = std::move(thread);
            ++kept;
        } else {
            thread.join();
        }
    }
    threads.resize(kept);
    return static_cast<unsigned>(kept - first);
}

}  // namespace varnel
