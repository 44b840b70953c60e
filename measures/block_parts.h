// Fixed partitions of a block of cases for passes that run as partial results over ranges of
// rows, merged in part order. The number of parts follows from the block's shape alone (its rows
// and the work of one row), never from the threads that run them, so a merged result is the
// same on every run and on any number of threads; a block too small for the threads to pay is
// one part, and runs as the plain serial pass.
#ifndef ORV_MEASURES_BLOCK_PARTS_H
#define ORV_MEASURES_BLOCK_PARTS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/kernel_services.h"

// Element updates (pairs of variables times rows) a part should hold: below that, handing the
// part to another thread and merging it back costs more than it saves. Measured: a block of the
// blockwise measures (1000 rows) of 10 variables, 55,000 updates, split in 3 parts made a whole
// PEARSON run on 10,000,000 cases 1.3 times as slow on 2 threads as one part: each block
// then waits for a thread to wake. About 2 ms of work a part bridges that.
inline constexpr std::int64_t kMinimumPartWork = std::int64_t{1} << 21;
// The most parts of one block; each holds its own partial sums.
inline constexpr int kMaxBlockParts = 16;
// The most doubles the partial sums of all parts of one block may take together.
inline constexpr std::size_t kMaxPartDoubles = std::size_t{1} << 22;

// Parts of a block of `rows` rows whose row costs `workPerRow` element updates and whose partial
// sums take `doublesPerPart` doubles.
inline int blockParts(int rows, std::size_t workPerRow, std::size_t doublesPerPart) {
    if (rows <= 0) return 1;
    const std::int64_t work = static_cast<std::int64_t>(rows) *
                              static_cast<std::int64_t>(std::max<std::size_t>(workPerRow, 1));
    std::int64_t parts = std::min<std::int64_t>(work / kMinimumPartWork, kMaxBlockParts);
    parts = std::min<std::int64_t>(parts, rows);
    const std::size_t fit = kMaxPartDoubles / std::max<std::size_t>(doublesPerPart, 1);
    parts = std::min<std::int64_t>(parts, static_cast<std::int64_t>(fit));
    return static_cast<int>(std::max<std::int64_t>(parts, 1));
}

// The rows a block needs to be split into the most parts (kMaxBlockParts) when a row costs
// `workPerRow` element updates: from minimumRows to 2^20.
inline int rowsForAllParts(std::size_t workPerRow, int minimumRows) {
    const std::int64_t rows = kMaxBlockParts * kMinimumPartWork /
                              static_cast<std::int64_t>(std::max<std::size_t>(workPerRow, 1));
    return static_cast<int>(std::clamp<std::int64_t>(rows, minimumRows, std::int64_t{1} << 20));
}

// Runs body(part, firstRow, lastRow) for every part of the block's rows 1 .. rows (1-based,
// inclusive; a part may be empty when rows < parts) on the kernel's threads. The body must not
// call the kernel's reporting routines: it runs on any thread.
template <typename Body>
void runBlockParts(int rows, int parts, Body& body) {
    const auto trampoline = [](void* context, int part, std::int64_t first, std::int64_t last) {
        (*static_cast<Body*>(context))(part, static_cast<int>(first) + 1, static_cast<int>(last));
    };
    parallel_for_ex(rows, parts, trampoline, &body);
}

#endif  // ORV_MEASURES_BLOCK_PARTS_H
