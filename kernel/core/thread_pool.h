// The kernel's thread pool: a parallel loop over a fixed partition of a range.
//
// A loop of `count` items in `parts` parts gives part k the items [count*k/parts,
// count*(k+1)/parts): the partition depends only on the count and the number of parts, never on
// the threads that run it, so work that combines per-part results in part order gets the same
// answer on every run and on any number of threads. The calling thread takes part in the work;
// the pool's other threads spin briefly for the next loop, then sleep.
#ifndef ORV_KERNEL_CORE_THREAD_POOL_H
#define ORV_KERNEL_CORE_THREAD_POOL_H

#include <cstdint>

namespace orv::kernel {

// The body of a loop: covers the items [first, last) of part `part`.
using RangeBody = void (*)(void* context, int part, std::int64_t first, std::int64_t last);

// The first item of part `part` of `parts` over `count` items (part == parts gives count).
std::int64_t partStart(std::int64_t count, int parts, int part);

// Threads a loop may use: the ORV_THREADS environment variable when it holds a positive number,
// else the processors this process may run on; read once, at the first use.
int poolThreads();

// Parts worth using for `count` items when a part should hold at least `minimumPerPart` of them
// for the threads to pay: from 1 (the loop runs on the calling thread) to poolThreads().
int partsFor(std::int64_t count, std::int64_t minimumPerPart);

// Runs every part of the loop and returns when all are done. One part, a call from inside a body
// or a call while another thread's loop is running: the parts run on the calling thread, in order.
// A part that throws (std::bad_alloc or anything else), on a worker or on the calling thread,
// does not end the process: the parts not yet begun are skipped, and once every part has
// stopped the first such exception is thrown here, on the calling thread.
void parallelFor(std::int64_t count, int parts, RangeBody body, void* context);

// What runs with a team: the loops it starts (parallelFor) run on the team's threads.
using TeamLeader = void (*)(void* context);

// Runs leader(context) on the calling thread while up to `members` threads, the caller among
// them, are held as a team for the loops it starts: between two loops the others wait for the
// next one, spinning at first, instead of being woken through the pool for each, and part k of
// a loop is offered first to member k mod members, so that a member works on the same items
// loop after loop. The partition, and so the results, are those of parallelFor. With one
// member, from inside a body or a team, or while another thread's loop runs, leader runs with
// no team (its loops as parallelFor runs them). When leader throws, the members are released
// and have stopped before the exception leaves.
void parallelTeam(int members, TeamLeader leader, void* context);

// The most threads a loop may use.
inline constexpr int kMaxPoolThreads = 256;

// What the ORV_THREADS environment variable asks for.
struct ThreadSetting {
    enum Kind { Unset, Valid, Invalid, Capped } kind = Unset;
    int threads = 0;  // Valid: the number; Capped: kMaxPoolThreads; else the usable processors
};
// Reads ORV_THREADS as the pool does: a whole positive number, nothing after it (leading blanks
// as strtol takes them), at most kMaxPoolThreads.
ThreadSetting readThreadSetting();

// Common warnings: ORV_THREADS not a positive whole number, or above kMaxPoolThreads. The
// program says them at start-up (reportThreadSetting).
inline constexpr int kWarnThreadsIgnored = 505;
inline constexpr int kWarnThreadsCapped = 506;
// Prints the warning ORV_THREADS calls for, if any.
void reportThreadSetting();

// The thread count the next loops use, 1 to kMaxPoolThreads (0: back to the machine's or
// ORV_THREADS): SET THREADS, and tests.
void setPoolThreads(int threads);

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_THREAD_POOL_H
