// The rank measures on the kernel's threads: independent items (the columns to order, the pairs
// of variables to walk) handed out in rounds of parallel loops.
//
// Each item writes only its own results, computed as the serial walk computes them, so the
// results do not depend on which thread ran an item nor on how the items were grouped: they are
// the serial ones, to the bit, on any number of threads. Between two rounds no part runs, and
// there, on the calling thread only, the progress display is shown and INTCHK polls: the kernel's
// reporting routines and the interrupt poll (with its test hooks) never run on another thread,
// and a halt that INTCHK raises leaves no loop running. A round lasts about kRoundTarget (the
// items per part adapt to the time a round took), so the poll comes about every 0.05 s; a single
// item longer than that (a pair of some millions of cases) stretches its round to its length.
// A part whose item fails (an exception, memory refused) raises a flag the others watch; the
// round ends once every part has stopped and the caller hears of the failure.
#ifndef ORV_MEASURES_RANK_ROUNDS_H
#define ORV_MEASURES_RANK_ROUNDS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "module/kernel_calls.h"
#include "platform/kernel_services.h"
#include "platform/packed_matrix.h"

// Below this many case visits of the pair walks (cases times pairs of variables) the walks run
// serially: the items are then too short for the threads to pay, and the serial path keeps its
// poll before every case.
inline constexpr std::int64_t kRankParallelWork = std::int64_t{1} << 22;
// The most parts of a rank pass; each holds its own scratch of a few bytes per case.
inline constexpr int kMaxRankParts = 64;

// Parts for the rank walks of nvar variables over `cases` cases: 1 (serial) on one thread or
// below kRankParallelWork, else the kernel's threads, at most one per pair and kMaxRankParts.
inline int RankWalkParts(int cases, int nvar) {
    if (cases <= 1 || nvar < 1) return 1;
    const auto pairs = static_cast<std::int64_t>(packedSize(nvar));
    if (static_cast<std::int64_t>(cases) * pairs < kRankParallelWork) return 1;
    const std::int64_t threads = parallel_threads_ex();
    return static_cast<int>(std::clamp<std::int64_t>(std::min(threads, pairs), 1, kMaxRankParts));
}

// The pair (i, j), j <= i, counted from 1, of packed index `pair` (from 0): the inverse of
// packedIndex.
inline void PairOfIndex(std::size_t pair, int& i, int& j) {
    auto row = static_cast<std::size_t>((std::sqrt(8.0 * static_cast<double>(pair) + 1.0) - 1.0) /
                                        2.0);
    // The floating-point root may be one off either way for large indices.
    while (row * (row + 1) / 2 > pair) --row;
    while ((row + 1) * (row + 2) / 2 <= pair) ++row;
    i = static_cast<int>(row) + 1;
    j = static_cast<int>(pair - row * (row + 1) / 2) + 1;
}

enum class RoundsOutcome { kDone, kInterrupted, kFailed };

// A round should last about this long: long enough that waking the threads costs nothing,
// short enough for the interrupt poll between rounds.
inline constexpr std::chrono::milliseconds kRoundTarget{50};

// Runs item(part, index) for every index 0 .. count - 1 in rounds of parallel loops of `parts`
// parts; within a round the parts take the round's items one by one, so a part whose items are
// short takes more of them. item returns false when it failed; it must not call the kernel's
// reporting routines or INTCHK, and it may run on any thread, but part p runs on one thread at
// a time (its scratch is its own). With `progressTotal` above 0 the progress display shows the
// first item of each round, counted from 1, of that total. After each round INTCHK polls; an
// interrupt is returned (not reported), as is a failure, once the round's parts have stopped.
template <typename Item>
RoundsOutcome RunInRounds(std::int64_t count, int parts, int progressTotal, Item& item) {
    struct Round {
        Item* item;
        std::atomic<std::int64_t> next{0};
        std::int64_t end = 0;
        std::atomic<bool> failed{false};
    } round;
    round.item = &item;
    const auto body = [](void* context, int part, std::int64_t, std::int64_t) {
        Round& r = *static_cast<Round*>(context);
        while (!r.failed.load(std::memory_order_relaxed)) {
            const std::int64_t index = r.next.fetch_add(1, std::memory_order_relaxed);
            if (index >= r.end) return;
            bool ok = false;
            try {
                ok = (*r.item)(part, index);
            } catch (...) {
                ok = false;
            }
            if (!ok) r.failed.store(true, std::memory_order_relaxed);
        }
    };
    std::int64_t done = 0;
    std::int64_t perPart = 1;
    while (done < count) {
        if (progressTotal > 0) {
            const int counter = static_cast<int>(std::min<std::int64_t>(done + 1, progressTotal));
            ShowProgress(counter, progressTotal, kProgressComputation);
        }
        const std::int64_t items = std::min(count - done, perPart * parts);
        round.next.store(done, std::memory_order_relaxed);
        round.end = done + items;
        const auto start = std::chrono::steady_clock::now();
        parallel_for_ex(parts, parts, body, &round);
        const auto took = std::chrono::steady_clock::now() - start;
        if (round.failed.load()) return RoundsOutcome::kFailed;
        done += items;
        if (InterruptRequested()) return RoundsOutcome::kInterrupted;
        // Only the grouping of the items into rounds depends on the time, never a result.
        if (took < kRoundTarget / 2 && perPart < (std::int64_t{1} << 20))
            perPart *= 2;
        else if (took > 2 * kRoundTarget && perPart > 1)
            perPart /= 2;
    }
    return RoundsOutcome::kDone;
}

#endif  // ORV_MEASURES_RANK_ROUNDS_H
