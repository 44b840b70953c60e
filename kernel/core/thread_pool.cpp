// The kernel's thread pool. One loop runs at a time; its parts are handed out through one atomic
// ticket that holds the loop's generation, its number of parts and the next part to take, so a
// thread that wakes late for a finished loop can never take a part of the next one.
#include "kernel/core/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <new>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/kernel_services.h"

namespace orv::kernel {
namespace {

constexpr int kMaxThreads = kMaxPoolThreads;
// The ticket packs the part count and the next part in 16 bits each.
constexpr int kMaxParts = 0xFFFF;
// A thread with nothing to do spins this long for the next loop before it sleeps: it bridges
// loops that follow each other closely, and burns little when the serial stretch between two
// loops is longer.
constexpr auto kSpinWindow = std::chrono::microseconds(50);
// Pauses between two looks at the clock while spinning.
constexpr int kPausesPerClockCheck = 64;
// Pauses of the launching thread, waiting for the last parts, before it yields once.
constexpr int kPausesPerYield = 1024;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// The processors this process may run on, or ORV_THREADS when it holds a positive number.
int machineThreads() {
    if (const char* text = std::getenv("ORV_THREADS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && value > 0)
            return static_cast<int>(std::min<long>(value, kMaxThreads));
    }
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return std::min(CPU_COUNT(&set), kMaxThreads);
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : std::min(static_cast<int>(reported), kMaxThreads);
}

// Ticket layout: generation in the high 32 bits, part count in bits 16..31, next part in 0..15.
std::uint64_t makeTicket(std::uint32_t generation, int parts, int next) {
    return (static_cast<std::uint64_t>(generation) << 32) |
           (static_cast<std::uint64_t>(parts) << 16) | static_cast<std::uint64_t>(next);
}
std::uint32_t ticketGeneration(std::uint64_t t) { return static_cast<std::uint32_t>(t >> 32); }
int ticketParts(std::uint64_t t) { return static_cast<int>((t >> 16) & 0xFFFF); }
int ticketNext(std::uint64_t t) { return static_cast<int>(t & 0xFFFF); }

thread_local bool tInsideLoop = false;

class ThreadPool {
public:
    ~ThreadPool() {
        stopping_.store(true);
        wakeWorkers(kMaxThreads);
        for (const std::unique_ptr<Worker>& w : workers_) pthread_join(w->thread, nullptr);
    }

    int threads() {
        int t = threads_.load(std::memory_order_relaxed);
        if (t == 0) {
            t = machineThreads();
            threads_.store(t, std::memory_order_relaxed);
        }
        return t;
    }

    void setThreads(int threads) {
        threads_.store(threads > 0 ? std::min(threads, kMaxThreads) : 0,
                       std::memory_order_relaxed);
    }

    void run(std::int64_t count, int parts, RangeBody body, void* context) {
        std::unique_lock<std::mutex> lock(launch_, std::try_to_lock);
        if (parts <= 1 || tInsideLoop || !lock.owns_lock() || threads() <= 1) {
            runInline(count, parts, body, context);
            return;
        }
        if (!startWorkers(threads() - 1)) {
            runInline(count, parts, body, context);
            return;
        }
        body_ = body;
        context_ = context;
        count_ = count;
        active_.store(threads() - 1, std::memory_order_relaxed);
        partsLeft_.store(parts, std::memory_order_relaxed);
        generation_ = static_cast<std::uint32_t>(generation_ + 1);
        ticket_.store(makeTicket(generation_, parts, 0), std::memory_order_release);
        // Only as many sleepers as there are parts for them are woken: a loop of few parts does
        // not set every thread of the machine spinning.
        wakeWorkers(parts - 1);

        tInsideLoop = true;
        takeParts(generation_);
        tInsideLoop = false;
        // The parts still running are the other threads'; a thread descheduled on a loaded
        // machine is waited for without taking its core.
        for (int round = 1; partsLeft_.load(std::memory_order_acquire) != 0; ++round) {
            pause();
            if (round % kPausesPerYield == 0) std::this_thread::yield();
        }
    }

private:
    static void runInline(std::int64_t count, int parts, RangeBody body, void* context) {
        const int n = std::max(parts, 1);
        const bool outer = !tInsideLoop;
        tInsideLoop = true;
        for (int k = 0; k < n; ++k) body(context, k, partStart(count, n, k), partStart(count, n, k + 1));
        if (outer) tInsideLoop = false;
    }

    // Starts the workers still missing; false when the system refuses a thread.
    bool startWorkers(int wanted) {
        try {
            workers_.reserve(static_cast<std::size_t>(wanted));
        } catch (...) {
            return !workers_.empty();
        }
        while (static_cast<int>(workers_.size()) < wanted) {
            const int index = static_cast<int>(workers_.size());
            // The counter as it stands before the coming loop's wake: a thread that starts late
            // still sees that loop as new.
            std::unique_ptr<Worker> worker(new (std::nothrow) Worker{this, index, wake_.load(), {}});
            if (!worker) return !workers_.empty();
            if (pthread_create(&worker->thread, nullptr, &ThreadPool::startWorker, worker.get()) != 0)
                return !workers_.empty();
            workers_.push_back(std::move(worker));
        }
        return true;
    }

    // What a worker thread starts from. The pool keeps it, not the thread: a process forked
    // from this one (which has none of these threads) still holds every block it allocated.
    struct Worker {
        ThreadPool* pool;
        int index;
        std::uint32_t seen;
        pthread_t thread;
    };

    static void* startWorker(void* start) {
        const Worker& w = *static_cast<Worker*>(start);
        w.pool->work(w.index, w.seen);
        return nullptr;
    }

    // Takes parts of the loop of `generation` until none is left.
    void takeParts(std::uint32_t generation) {
        std::uint64_t t = ticket_.load(std::memory_order_acquire);
        for (;;) {
            if (ticketGeneration(t) != generation || ticketNext(t) >= ticketParts(t)) return;
            if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                continue;
            // The part is ours and unfinished, so the loop's fields stay as they are until we
            // report it done.
            const int parts = ticketParts(t);
            const int part = ticketNext(t);
            body_(context_, part, partStart(count_, parts, part), partStart(count_, parts, part + 1));
            partsLeft_.fetch_sub(1, std::memory_order_release);
            t = ticket_.load(std::memory_order_acquire);
        }
    }

    void work(int index, std::uint32_t seen) {
        tInsideLoop = true;
        for (;;) {
            seen = awaitWake(seen);
            if (stopping_.load()) return;
            if (index >= active_.load(std::memory_order_relaxed)) continue;
            const std::uint64_t t = ticket_.load(std::memory_order_acquire);
            takeParts(ticketGeneration(t));
        }
    }

    // Spins for a while, then sleeps, until the wake counter moves past `seen`.
    std::uint32_t awaitWake(std::uint32_t seen) {
        const auto until = std::chrono::steady_clock::now() + kSpinWindow;
        for (;;) {
            for (int k = 0; k < kPausesPerClockCheck; ++k) {
                const std::uint32_t now = wake_.load(std::memory_order_acquire);
                if (now != seen || stopping_.load(std::memory_order_relaxed)) return now;
                pause();
            }
            if (std::chrono::steady_clock::now() >= until) break;
        }
        // The count of sleepers and the wake counter are both sequentially consistent: either
        // the launcher sees this thread counted and notifies under the mutex, or this thread
        // sees the counter moved and does not sleep.
        std::unique_lock<std::mutex> lock(sleep_);
        sleepers_.fetch_add(1);
        while (wake_.load() == seen && !stopping_.load()) asleep_.wait(lock);
        sleepers_.fetch_sub(1);
        return wake_.load(std::memory_order_acquire);
    }

    void wakeWorkers(int wanted) {
        wake_.fetch_add(1);
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(sleep_);
            if (wanted >= static_cast<int>(workers_.size())) {
                asleep_.notify_all();
            } else {
                for (int k = 0; k < wanted; ++k) asleep_.notify_one();
            }
        }
    }

    std::mutex launch_;  // one loop at a time
    std::mutex sleep_;
    std::condition_variable asleep_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<int> threads_{0};
    std::atomic<int> active_{0};  // workers that take part in the present loop
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<int> partsLeft_{0};
    std::uint32_t generation_ = 0;  // written by the launching thread only
    RangeBody body_ = nullptr;
    void* context_ = nullptr;
    std::int64_t count_ = 0;
};

ThreadPool& pool() {
    static ThreadPool instance;
    return instance;
}

}  // namespace

std::int64_t partStart(std::int64_t count, int parts, int part) {
    // count * part / parts without overflow for any count a loop can have.
    const std::int64_t whole = count / parts;
    const std::int64_t rest = count % parts;
    return whole * part + rest * part / parts;
}

int poolThreads() { return pool().threads(); }

int partsFor(std::int64_t count, std::int64_t minimumPerPart) {
    const std::int64_t per = std::max<std::int64_t>(minimumPerPart, 1);
    const std::int64_t worth = count / per;
    return static_cast<int>(std::clamp<std::int64_t>(worth, 1, poolThreads()));
}

void parallelFor(std::int64_t count, int parts, RangeBody body, void* context) {
    if (count <= 0 || body == nullptr) return;
    pool().run(count, std::clamp(parts, 1, kMaxParts), body, context);
}

void setPoolThreads(int threads) { pool().setThreads(threads); }

}  // namespace orv::kernel

extern "C" {

int parallel_threads_ex(void) { return orv::kernel::poolThreads(); }

int parallel_parts_ex(std::int64_t count, std::int64_t minimumPerPart) {
    return orv::kernel::partsFor(count, minimumPerPart);
}

void parallel_for_ex(std::int64_t count, int parts, ParallelRangeBody body, void* context) {
    orv::kernel::parallelFor(count, parts, body, context);
}

}  // extern "C"
