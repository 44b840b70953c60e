// The kernel's thread pool. One loop runs at a time; its parts are handed out through one atomic
// ticket that holds the loop's generation, its number of parts and the next part to take, so a
// thread that wakes late for a finished loop can never take a part of the next one.
#include "kernel/core/thread_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "kernel/core/constants.h"
#include "kernel/output/output.h"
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

// The processors this process may run on.
int usableProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return std::min(CPU_COUNT(&set), kMaxThreads);
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : std::min(static_cast<int>(reported), kMaxThreads);
}

// The processors this process may run on, or ORV_THREADS when it holds a positive number.
int machineThreads() {
    const ThreadSetting setting = readThreadSetting();
    return setting.kind == ThreadSetting::Valid || setting.kind == ThreadSetting::Capped
               ? setting.threads
               : usableProcessors();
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

// Marks the calling thread as inside a loop for its lifetime, and restores the mark it found
// however the scope is left (a body that throws on the calling thread included), so a failed
// loop does not leave the thread running every later loop alone.
class InsideLoop {
public:
    InsideLoop() : outer_(tInsideLoop) { tInsideLoop = true; }
    ~InsideLoop() { tInsideLoop = outer_; }
    InsideLoop(const InsideLoop&) = delete;
    InsideLoop& operator=(const InsideLoop&) = delete;

private:
    bool outer_;
};

// The first failure of a loop's parts (an exception out of a body: std::bad_alloc, anything),
// kept until every part has stopped and then thrown on the thread that started the loop. Parts
// not begun once a part has failed are skipped: the loop's result is lost anyway.
class LoopFailure {
public:
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        failure_ = nullptr;
        failed_.store(false, std::memory_order_relaxed);
    }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // From inside a catch block: keeps the exception in flight unless an earlier one is kept.
    void keepCurrent() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
    }
    // Once every part has stopped: throws the kept failure, if any, and forgets it.
    void rethrowIfFailed() {
        if (!failed()) return;
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failure.swap(failure_);
            failed_.store(false, std::memory_order_relaxed);
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    std::mutex mutex_;
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
};

// Runs one part of a loop unless the loop has already failed; a throw is kept, not let out.
void runGuardedPart(LoopFailure& failure, RangeBody body, void* context, int part,
                    std::int64_t first, std::int64_t last) noexcept {
    if (failure.failed()) return;
    try {
        body(context, part, first, last);
    } catch (...) {
        failure.keepCurrent();
    }
}

// ----- teams -----
//
// A team holds members 1..members-1 (pool workers) for a stretch of loops its leader (member
// 0, the calling thread) starts one after the other. Between two loops the members wait on the
// team's loop counter: spinning, then yielding, and only after a long pause asleep, so a loop
// that follows closely finds them awake. Part k of a loop is offered first to member
// k mod members, which so works on the same items loop after loop (they stay in its cache); a
// member the system runs late loses its parts to the leader. A part is claimed by raising its
// claim to the loop's number, once.

// Pauses of a team's leader, waiting for the members' parts, between two looks for parts no
// member has taken: a member on time has taken its own well before.
constexpr int kPausesPerSteal = 32;
// Loops over which a team's leader judges whether the team pays, and loops it then runs alone
// when it does not.
constexpr int kJudgedLoops = 64;
constexpr int kSoloLoops = 1024;
// Parts a team loop can have (their claims live in the team); a loop of more runs on the
// leader, in order.
constexpr int kMaxTeamParts = 256;
// A member with nothing to do spins this long for the next loop, then yields the processor in
// a loop for kYieldWindow more, then sleeps until woken.
constexpr auto kTeamSpinWindow = std::chrono::microseconds(50);
constexpr auto kTeamYieldWindow = std::chrono::milliseconds(2);

void runPartsInOrder(std::int64_t count, int parts, RangeBody body, void* context) {
    for (int k = 0; k < parts; ++k)
        body(context, k, partStart(count, parts, k), partStart(count, parts, k + 1));
}

class Team {
public:
    explicit Team(int members) : members_(members) {}

    // The leader: runs one loop on the team and returns when every part is done.
    void loop(std::int64_t count, int parts, RangeBody body, void* context) {
        if (parts > kMaxTeamParts || soloLoops_ > 0) {
            soloLoops_ -= soloLoops_ > 0 ? 1 : 0;
            const InsideLoop inside;
            runPartsInOrder(count, parts, body, context);
            return;
        }
        // The loop number is odd while its fields are written, even once they are published;
        // a member reads them between two reads of the same even number (a sequence lock).
        const std::uint64_t writing = loop_.load(std::memory_order_relaxed) + 1;
        loop_.store(writing, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        body_.store(body, std::memory_order_relaxed);
        context_.store(context, std::memory_order_relaxed);
        count_.store(count, std::memory_order_relaxed);
        parts_.store(parts, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        failure_.reset();
        const std::uint64_t number = writing + 1;
        loop_.store(number);  // sequentially consistent, against the sleepers' count
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(sleep_);
            asleep_.notify_all();
        }
        const Loop loop{body, context, count, parts};
        tInsideLoop = true;
        const auto start = std::chrono::steady_clock::now();
        runOwnParts(0, number, loop);
        const auto own = std::chrono::steady_clock::now() - start;
        // The members' parts: a member that has not taken its own by now (the system runs it
        // late) loses them to the leader; one that runs them is waited for without taking its
        // processor.
        for (int round = 1; done_.load(std::memory_order_acquire) < parts; ++round) {
            pause();
            if (round % kPausesPerSteal == 0)
                for (int k = 0; k < parts; ++k) runPart(k, number, loop);
            if (round % kPausesPerYield == 0) std::this_thread::yield();
        }
        tInsideLoop = false;
        judge(std::chrono::steady_clock::now() - start,
              own * parts / ((parts + members_ - 1) / members_));
        // Every part has stopped: a member's failure, or the leader's own, reaches the caller.
        failure_.rethrowIfFailed();
    }

    // A member: serves the team's loops until it ends.
    void serve(int member) {
        std::uint64_t seen = 0;
        for (;;) {
            const std::uint64_t number = awaitLoop(seen);
            if (number == 0) return;
            const Loop loop{
                body_.load(std::memory_order_relaxed), context_.load(std::memory_order_relaxed),
                count_.load(std::memory_order_relaxed), parts_.load(std::memory_order_relaxed)};
            std::atomic_thread_fence(std::memory_order_acquire);
            // A loop already over, its fields overwritten for the next: nothing of it is left.
            if (loop_.load(std::memory_order_relaxed) == number) runOwnParts(member, number, loop);
            seen = number;
        }
    }

    // The leader: the members return from serve.
    void end() {
        ending_.store(true);
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(sleep_);
            asleep_.notify_all();
        }
    }

    // A pool loop's body whose part k makes its thread member k + 1.
    static void servePart(void* team, int part, std::int64_t, std::int64_t) {
        static_cast<Team*>(team)->serve(part + 1);
    }

private:
    struct Loop {
        RangeBody body;
        void* context;
        std::int64_t count;
        int parts;
    };
    struct alignas(64) Claim {
        std::atomic<std::uint64_t> loop{0};
    };

    // True for the one thread that raises part k's claim to loop `number`.
    bool claim(int k, std::uint64_t number) {
        std::uint64_t held = claims_[k].loop.load(std::memory_order_relaxed);
        while (held < number)
            if (claims_[k].loop.compare_exchange_weak(held, number, std::memory_order_acq_rel,
                                                      std::memory_order_relaxed))
                return true;
        return false;
    }

    void runPart(int k, std::uint64_t number, const Loop& loop) {
        if (!claim(k, number)) return;
        runGuardedPart(failure_, loop.body, loop.context, k, partStart(loop.count, loop.parts, k),
                       partStart(loop.count, loop.parts, k + 1));
        done_.fetch_add(1, std::memory_order_release);
    }

    void runOwnParts(int member, std::uint64_t number, const Loop& loop) {
        for (int k = member; k < loop.parts; k += members_) runPart(k, number, loop);
    }

    // Whether the team pays: over every kJudgedLoops loops, their time against the leader's
    // alone (its own parts' time, scaled to all parts). Where the members cost more than they
    // bring (the machine runs them late: busy, or fewer processors than threads), the next
    // kSoloLoops loops run on the leader alone, the members left to sleep.
    void judge(std::chrono::steady_clock::duration taken,
               std::chrono::steady_clock::duration alone) {
        taken_ += taken;
        alone_ += alone;
        if (++judged_ < kJudgedLoops) return;
        if (taken_ > alone_) soloLoops_ = kSoloLoops;
        judged_ = 0;
        taken_ = alone_ = std::chrono::steady_clock::duration::zero();
    }

    // The number of the next published loop past `seen`, or 0 once the team ends.
    std::uint64_t awaitLoop(std::uint64_t seen) {
        // Sequentially consistent, as the leader's store of the number and its read of the
        // sleepers' count are: a member counted as a sleeper either is seen by the leader,
        // who notifies, or sees the published number itself.
        auto published = [this, seen](std::uint64_t& number) {
            number = loop_.load();
            return number != seen && number % 2 == 0;
        };
        std::uint64_t number = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int round = 1;; ++round) {
            if (ending_.load(std::memory_order_relaxed)) return 0;
            if (published(number)) return number;
            if (round % kPausesPerClockCheck != 0) {
                pause();
                continue;
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited >= kTeamSpinWindow + kTeamYieldWindow) break;
            if (waited >= kTeamSpinWindow) std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(sleep_);
        sleepers_.fetch_add(1);
        while (!ending_.load() && !published(number)) asleep_.wait(lock);
        sleepers_.fetch_sub(1);
        return ending_.load() ? 0 : number;
    }

    const int members_;
    // The leader's judgement of the team (see judge).
    int judged_ = 0;
    int soloLoops_ = 0;
    std::chrono::steady_clock::duration taken_{};
    std::chrono::steady_clock::duration alone_{};
    alignas(64) std::atomic<std::uint64_t> loop_{0};
    std::atomic<RangeBody> body_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<std::int64_t> count_{0};
    std::atomic<int> parts_{0};
    alignas(64) std::atomic<int> done_{0};
    alignas(64) std::atomic<bool> ending_{false};
    std::atomic<int> sleepers_{0};
    std::mutex sleep_;
    std::condition_variable asleep_;
    LoopFailure failure_;  // of the present loop
    Claim claims_[kMaxTeamParts];
};

// The team the calling thread leads, if any.
thread_local Team* tTeam = nullptr;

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
        threads_.store(threads > 0 ? std::min(threads, kMaxThreads) : 0, std::memory_order_relaxed);
    }

    void run(std::int64_t count, int parts, RangeBody body, void* context) {
        if (parts <= 1 || tInsideLoop) {
            runInline(count, parts, body, context);
            return;
        }
        if (tTeam != nullptr) {
            tTeam->loop(count, parts, body, context);
            return;
        }
        std::unique_lock<std::mutex> lock(launch_, std::try_to_lock);
        if (!lock.owns_lock() || threads() <= 1) {
            runInline(count, parts, body, context);
            return;
        }
        if (!startWorkers(threads() - 1)) {
            runInline(count, parts, body, context);
            return;
        }
        // Only as many sleepers as there are parts for them are woken: a loop of few parts does
        // not set every thread of the machine spinning.
        publish(count, parts, body, context, parts - 1);
        finish();
    }

    // Runs leader(context) on this thread with a team of up to `members` threads; without one
    // when a team cannot be had (see parallelTeam).
    void runTeam(int members, TeamLeader leader, void* context) {
        if (members <= 1 || tInsideLoop || tTeam != nullptr) {
            leader(context);
            return;
        }
        std::unique_lock<std::mutex> lock(launch_, std::try_to_lock);
        // Members wait for the next loop by spinning first: more of them than the processors
        // this process may use (SET THREADS above them) would take turns mid-part and hold every
        // loop up, so a team never outnumbers the processors.
        const int size = std::min({members, threads(), usableProcessors()});
        if (!lock.owns_lock() || size <= 1 || !startWorkers(threads() - 1)) {
            leader(context);
            return;
        }
        Team team(size);
        // A pool loop of size - 1 parts, each a member's service, which lasts until the team
        // ends; services no thread took up by then are taken here, and end at once.
        publish(size - 1, size - 1, &Team::servePart, &team, size - 1);
        tTeam = &team;
        try {
            leader(context);
        } catch (...) {
            // The members are released and waited for before the failure goes on.
            tTeam = nullptr;
            team.end();
            finish();
            throw;
        }
        tTeam = nullptr;
        team.end();
        finish();
    }

private:
    // Hands a loop to the workers, waking up to `wake` sleepers.
    void publish(std::int64_t count, int parts, RangeBody body, void* context, int wake) {
        body_ = body;
        context_ = context;
        count_ = count;
        active_.store(threads() - 1, std::memory_order_relaxed);
        partsLeft_.store(parts, std::memory_order_relaxed);
        failure_.reset();
        generation_ = static_cast<std::uint32_t>(generation_ + 1);
        ticket_.store(makeTicket(generation_, parts, 0), std::memory_order_release);
        wakeWorkers(wake);
    }

    // Takes parts of the published loop while some are left, then waits for those running on
    // the other threads; a thread descheduled on a loaded machine is waited for without taking
    // its core. Only then, with no part running, does the first failure of a part (this
    // thread's or a worker's) go on to the caller.
    void finish() {
        tInsideLoop = true;
        takeParts(generation_);
        tInsideLoop = false;
        for (int round = 1; partsLeft_.load(std::memory_order_acquire) != 0; ++round) {
            pause();
            if (round % kPausesPerYield == 0) std::this_thread::yield();
        }
        failure_.rethrowIfFailed();
    }

    static void runInline(std::int64_t count, int parts, RangeBody body, void* context) {
        const InsideLoop inside;
        runPartsInOrder(count, std::max(parts, 1), body, context);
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
            std::unique_ptr<Worker> worker(new (std::nothrow)
                                               Worker{this, index, wake_.load(), {}, {}});
            if (!worker) return !workers_.empty();
            if (pthread_create(&worker->thread, nullptr, &ThreadPool::startWorker, worker.get()) !=
                0)
                return !workers_.empty();
            workers_.push_back(std::move(worker));
        }
        return true;
    }

    // What a worker thread starts from. The pool keeps it, not the thread: a process forked
    // from this one (which has none of these threads) still holds every block it allocated.
    // Each sleeps on a condition of its own, so that a loop wakes the workers it has parts for
    // (the first ones, which the loop's active count admits), never one that would only find
    // itself left out and sleep again while a worker that may take part sleeps on.
    struct Worker {
        ThreadPool* pool;
        int index;
        std::uint32_t seen;
        pthread_t thread;
        std::condition_variable asleep;
    };

    static void* startWorker(void* start) {
        Worker& w = *static_cast<Worker*>(start);
        w.pool->work(w);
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
            runGuardedPart(failure_, body_, context_, part, partStart(count_, parts, part),
                           partStart(count_, parts, part + 1));
            partsLeft_.fetch_sub(1, std::memory_order_release);
            t = ticket_.load(std::memory_order_acquire);
        }
    }

    void work(Worker& worker) {
        tInsideLoop = true;
        std::uint32_t seen = worker.seen;
        for (;;) {
            seen = awaitWake(worker, seen);
            if (stopping_.load()) return;
            if (worker.index >= active_.load(std::memory_order_relaxed)) continue;
            const std::uint64_t t = ticket_.load(std::memory_order_acquire);
            takeParts(ticketGeneration(t));
        }
    }

    // Spins for a while, then sleeps, until the wake counter moves past `seen`.
    std::uint32_t awaitWake(Worker& worker, std::uint32_t seen) {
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
        while (wake_.load() == seen && !stopping_.load()) worker.asleep.wait(lock);
        sleepers_.fetch_sub(1);
        return wake_.load(std::memory_order_acquire);
    }

    // Wakes the first `wanted` workers that take part in the present loop (all of them when
    // the pool stops).
    void wakeWorkers(int wanted) {
        wake_.fetch_add(1);
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(sleep_);
            const int active = stopping_.load() ? static_cast<int>(workers_.size())
                                                : active_.load(std::memory_order_relaxed);
            const int woken = std::min({wanted, active, static_cast<int>(workers_.size())});
            for (int k = 0; k < woken; ++k)
                workers_[static_cast<std::size_t>(k)]->asleep.notify_one();
        }
    }

    std::mutex launch_;  // one loop at a time
    std::mutex sleep_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<int> threads_{0};
    std::atomic<int> active_{0};  // workers that take part in the present loop
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<std::uint64_t> ticket_{0};
    std::atomic<int> partsLeft_{0};
    LoopFailure failure_;           // of the present loop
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

ThreadSetting readThreadSetting() {
    const char* text = std::getenv("ORV_THREADS");
    if (text == nullptr) return {ThreadSetting::Unset, usableProcessors()};
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0)
        return {ThreadSetting::Invalid, usableProcessors()};
    if (value > kMaxThreads || errno == ERANGE) return {ThreadSetting::Capped, kMaxThreads};
    return {ThreadSetting::Valid, static_cast<int>(value)};
}

void reportThreadSetting() {
    const ThreadSetting setting = readThreadSetting();
    if (setting.kind != ThreadSetting::Invalid && setting.kind != ThreadSetting::Capped) return;
    MessageInserts inserts;
    inserts.text = std::getenv("ORV_THREADS");
    inserts.integer = setting.threads;
    // A warning of the error space: printError gives it as a warning.
    printError(kCommonCatalog,
               setting.kind == ThreadSetting::Invalid ? kWarnThreadsIgnored : kWarnThreadsCapped,
               inserts);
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

void parallelTeam(int members, TeamLeader leader, void* context) {
    if (leader == nullptr) return;
    pool().runTeam(members, leader, context);
}

void setPoolThreads(int threads) { pool().setThreads(threads); }

}  // namespace orv::kernel

extern "C" {

int parallel_threads_ex(void) { return orv::kernel::poolThreads(); }

int parallel_parts_ex(std::int64_t count, std::int64_t minimumPerPart) {
    return orv::kernel::partsFor(count, minimumPerPart);
}

int parallel_for_ex(std::int64_t count, int parts, ParallelRangeBody body, void* context) {
    try {
        orv::kernel::parallelFor(count, parts, body, context);
        return 0;
    } catch (...) {
        return 1;
    }
}

int parallel_team_ex(int members, ParallelTeamLeader leader, void* context) {
    try {
        orv::kernel::parallelTeam(members, leader, context);
        return 0;
    } catch (...) {
        return 1;
    }
}

}  // extern "C"
