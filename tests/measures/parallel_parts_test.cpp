// Tests of the passes that run a large block as partial results over fixed ranges of rows on the
// kernel's threads (listwise moments, the binary tables): against the serial pass, which is the
// reference — the same rows handed over in blocks too small to be split, so that every row is
// folded in order — and against themselves on 1, 2, 3, 8 and 15 threads, where they must agree to
// the bit, since the partition depends on the block alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/settings.h"
#include "kernel/core/thread_pool.h"
#include "kernel/output/output.h"
#include "measures/binary.h"
#include "measures/block_parts.h"
#include "measures/exact_distances.h"
#include "measures/moments.h"
#include "module/command_codes.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "platform/packed_matrix.h"
#include "platform/common_messages.h"
#include "tests/measures/moments_test_support.h"
#include "tests/support/json_output_test.h"
#include "platform/kernel_services.h"

namespace {

using orv::kernel::kMissingCode;

constexpr int kThreadCounts[] = {1, 2, 3, 8, 15};
// Rows of a block the serial reference is handed in: far below a split.
constexpr int kReferenceBlockRows = 500;

// Column-major case matrix: nvar variables, then frequency and weight.
struct Cases {
    int nvar = 0;
    int rows = 0;
    std::vector<double> cells;  // rows x (nvar + 2)
    double& at(int r, int c) { return cells[columnMajorIndex(r, c, rows)]; }
    double at(int r, int c) const { return cells[columnMajorIndex(r, c, rows)]; }
};

// Rows first .. first + count - 1 (1-based) as a block of its own capacity.
std::vector<double> sliceOf(const Cases& d, int first, int count) {
    std::vector<double> block(static_cast<std::size_t>(count) * (d.nvar + 2));
    for (int c = 1; c <= d.nvar + 2; ++c)
        for (int r = 0; r < count; ++r)
            block[columnMajorIndex(r + 1, c, count)] = d.at(first + r, c);
    return block;
}

// Hands the cases over as the run driver does, in blocks of `blockRows` rows, the last with
// its BlockState; `take(block, rows, state)` returns false to stop (an error is pending).
template <typename Take>
void forEachBlock(const Cases& d, int blockRows, Take take) {
    for (int first = 1; first <= d.rows; first += blockRows) {
        const int count = std::min(blockRows, d.rows - first + 1);
        const std::vector<double> block = sliceOf(d, first, count);
        if (!take(block.data(), count, first + count > d.rows ? kBlockLast : kBlockMore)) return;
    }
}

// The shapes a split block must survive.
enum class Shape {
    Plain,            // complete rows, unit frequencies and weights
    Missing,          // 3 % missing cells: listwise skips those rows
    FrequencyWeight,  // frequencies 0 to 3 and weights 0.25 to 4
    EmptyMiddle,      // the middle half of the rows has weight 0: whole parts add nothing
    Offset,           // values about 1e6 with a spread of 1: the merge's mean shifts matter
};

Cases makeCases(Shape shape, int nvar, int rows, std::uint32_t seed) {
    Cases d{nvar, rows, std::vector<double>(static_cast<std::size_t>(rows) * (nvar + 2), 1.0)};
    std::mt19937_64 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int r = 1; r <= rows; ++r) {
        const double common = normal(random);
        for (int v = 1; v <= nvar; ++v) {
            double x = 100.0 * v + 30.0 * (common + normal(random)) + (r > rows / 2 ? 7.0 : 0.0);
            if (shape == Shape::Offset) x = 1e6 + common + 0.5 * normal(random);
            if (shape == Shape::Missing && uniform(random) < 0.03) x = kMissingCode;
            d.at(r, v) = x;
        }
        if (shape == Shape::FrequencyWeight) {
            d.at(r, nvar + 1) = static_cast<double>(static_cast<int>(uniform(random) * 4.0));
            d.at(r, nvar + 2) = 0.25 + 3.75 * uniform(random);
        }
        if (shape == Shape::EmptyMiddle && r > rows / 4 && r <= 3 * rows / 4)
            d.at(r, nvar + 2) = 0.0;
    }
    return d;
}

// Listwise accumulation of the cases handed over in blocks of `blockRows` rows.
struct ListwiseResult {
    std::vector<double> result, means, aux;
};

ListwiseResult listwise(const Cases& d, int code, int blockRows) {
    ListwiseResult out{std::vector<double>(packedSize(d.nvar), 0.0),
                       std::vector<double>(static_cast<std::size_t>(d.nvar) + 2, 0.0),
                       std::vector<double>(2, 0.0)};
    const int frequency = 1;
    const int weight = d.nvar + 2;
    forEachBlock(d, blockRows, [&](const double* block, int count, int state) {
        AccumulateListwise(out.result.data(), block, out.means.data(), out.aux.data(), frequency,
                           weight, count, count, d.nvar, code, state);
        return true;
    });
    return out;
}

using orv::test::expectClose;

class PartsTest : public orv::test::JsonOutputTest {
protected:
    void TearDown() override {
        orv::kernel::setPoolThreads(0);
        JsonOutputTest::TearDown();
    }
};

// ----- listwise moments -----------------------------------------------------------------------

struct ListwiseCase {
    const char* fault;
    Shape shape;
    int nvar;
    int rows;
    int code;
};

// 10 variables: a block splits from 76,261 rows on (2 parts) to 610,080 (16).
const ListwiseCase kListwiseCases[] = {
    {"two parts: the merge of means and cross-products", Shape::Plain, 10, 160000, kCommandPearson},
    {"rows skipped for missing values shift the parts' totals", Shape::Missing, 10, 200000,
     kCommandCovariance},
    {"frequencies count in N, frequency x weight in W", Shape::FrequencyWeight, 10, 200000,
     kCommandSscp},
    {"parts without a row of positive mass merge as nothing", Shape::EmptyMiddle, 10, 650000,
     kCommandPearson},
    {"plain sums add: EUCLIDEAN", Shape::FrequencyWeight, 10, 200000, kCommandEuclidean},
    {"plain sums add: CITY", Shape::Missing, 10, 200000, kCommandCity},
    {"plain sums and the variables' sums add: QSK", Shape::Plain, 10, 200000, kCommandQsk},
    {"plain sums and the variables' sums add: BC", Shape::FrequencyWeight, 10, 200000,
     kCommandBrayCurtis},
    {"many variables, few rows a part", Shape::Missing, 60, 9000, kCommandPearson},
};

TEST_F(PartsTest, ListwiseInPartsMatchesTheSerialPassOnAnyThreadCount) {
    for (const ListwiseCase& c : kListwiseCases) {
        const Cases d = makeCases(c.shape, c.nvar, c.rows, 17u + static_cast<unsigned>(c.rows));
        ASSERT_GT(blockParts(c.rows, packedSize(c.nvar), 2 + c.nvar + packedSize(c.nvar)), 1)
            << c.fault << ": the block must be split";
        orv::kernel::setPoolThreads(1);
        const ListwiseResult reference = listwise(d, c.code, kReferenceBlockRows);
        ListwiseResult first;
        for (const int threads : kThreadCounts) {
            orv::kernel::setPoolThreads(threads);
            const ListwiseResult split = listwise(d, c.code, c.rows);
            const std::string what = std::string(c.fault) + ", " + std::to_string(threads) +
                                     " threads";
            EXPECT_EQ(split.aux[0], reference.aux[0]) << what << ": N sums whole frequencies";
            expectClose(split.aux, reference.aux, what + ", N and W");
            expectClose(split.result, reference.result, what);
            expectClose(split.means, reference.means, what + ", means");
            if (threads == kThreadCounts[0]) {
                first = split;
            } else {
                EXPECT_EQ(split.result, first.result) << what << ": not the same bits as 1 thread";
                EXPECT_EQ(split.means, first.means) << what;
            }
        }
        EXPECT_EQ(orv::kernel::pendingError(), 0) << c.fault;
    }
}

// Values about 1e6 with a spread of 1 (condition 1e6), where no two orders of running sums agree
// to 1e-12: the exact sums (these cases carry a weight column) give the covariance of a
// long-double two-pass to 1e-15, and a split block the same bits.
TEST_F(PartsTest, IllConditionedValuesAreAsCloseInPartsAsSerially) {
    const Cases d = makeCases(Shape::Offset, 10, 200000, 23u);
    std::vector<long double> mean(10, 0.0L);
    for (int v = 1; v <= 10; ++v) {
        for (int r = 1; r <= d.rows; ++r) mean[v - 1] += d.at(r, v);
        mean[v - 1] /= d.rows;
    }
    std::vector<double> exact(packedSize(10));
    for (int i = 1; i <= 10; ++i)
        for (int j = 1; j <= i; ++j) {
            long double sum = 0.0L;
            for (int r = 1; r <= d.rows; ++r)
                sum += (d.at(r, i) - mean[i - 1]) * (d.at(r, j) - mean[j - 1]);
            exact[packedIndex(i, j)] = static_cast<double>(sum / (d.rows - 1));
        }
    orv::kernel::setPoolThreads(1);
    const ListwiseResult serial = listwise(d, kCommandCovariance, kReferenceBlockRows);
    // The weighted exact sums keep every digit here (the running sums lost some 1e-12): the
    // serial result is the long-double two-pass to its own rounding, and parts give its bits.
    for (std::size_t k = 0; k < exact.size(); ++k)
        EXPECT_NEAR(serial.result[k], exact[k], 1e-15 * std::max(1.0, std::fabs(exact[k])))
            << "element " << k;
    for (const int threads : kThreadCounts) {
        orv::kernel::setPoolThreads(threads);
        const ListwiseResult split = listwise(d, kCommandCovariance, d.rows);
        EXPECT_EQ(split.result, serial.result) << threads << " threads";
    }
}

// Split blocks after a serial one and before a short last one: the parts merge into running
// sums that are not empty, and a by-group that starts afresh starts from nothing.
TEST_F(PartsTest, SplitBlocksMergeIntoTheRunningSumsOfEarlierBlocks) {
    const Cases d = makeCases(Shape::FrequencyWeight, 10, 400300, 5u);
    orv::kernel::setPoolThreads(1);
    const ListwiseResult reference = listwise(d, kCommandCovariance, kReferenceBlockRows);
    for (const int threads : kThreadCounts) {
        orv::kernel::setPoolThreads(threads);
        // Blocks of 100 (serial), 200,000 (split), 200,000 (split) and 200 (serial) rows.
        ListwiseResult out{std::vector<double>(packedSize(10), 0.0), std::vector<double>(12, 0.0),
                           std::vector<double>(2, 0.0)};
        const int sizes[] = {100, 200000, 200000, 200};
        int first = 1;
        for (const int count : sizes) {
            const std::vector<double> block = sliceOf(d, first, count);
            const int state = first + count > d.rows ? kBlockLast : kBlockMore;
            AccumulateListwise(out.result.data(), block.data(), out.means.data(), out.aux.data(), 1,
                               12, count, count, 10, kCommandCovariance, state);
            first += count;
        }
        expectClose(out.result, reference.result, std::to_string(threads) + " threads");
        expectClose(out.means, reference.means, std::to_string(threads) + " threads, means");
        // The next by-group: its sums start from nothing, whatever the split of the last one.
        const Cases next = makeCases(Shape::Plain, 10, 160000, 6u);
        orv::kernel::setPoolThreads(1);
        const ListwiseResult alone = listwise(next, kCommandPearson, kReferenceBlockRows);
        orv::kernel::setPoolThreads(threads);
        expectClose(listwise(next, kCommandPearson, next.rows).result, alone.result,
                    std::to_string(threads) + " threads, next by-group");
    }
}

// A value beyond 2^+-256 changes a variable's scale: a block in which one arrives runs serially,
// so the rescaling happens in case order, and gives the serial result to the bit.
TEST_F(PartsTest, AValueThatChangesAScaleRunsTheBlockSerially) {
    struct {
        const char* fault;
        int row;
        double value;
    } cases[] = {
        {"a huge value in the last part", 150000, 0x1p300},
        {"a tiny first nonzero value in the first part", 1, 0x1p-300},
    };
    for (const auto& c : cases) {
        Cases d = makeCases(Shape::Plain, 10, 160000, 9u);
        if (c.row == 1)
            for (int r = 1; r <= d.rows; ++r)
                d.at(r, 4) = 0.0;  // the tiny value is the first nonzero
        d.at(c.row, 4) = c.value;
        orv::kernel::setPoolThreads(1);
        const ListwiseResult reference = listwise(d, kCommandSscp, kReferenceBlockRows);
        for (const int threads : kThreadCounts) {
            orv::kernel::setPoolThreads(threads);
            const ListwiseResult split = listwise(d, kCommandSscp, d.rows);
            EXPECT_EQ(split.result, reference.result) << c.fault << ", " << threads << " threads";
            EXPECT_EQ(split.means, reference.means) << c.fault << ", " << threads << " threads";
        }
    }
}

// ----- distances ------------------------------------------------------------------------------

// A distance's arrays after the last block: LISTWISE the matrix, the variables' sums (QSK, BC)
// and N, W; PAIRWISE the matrix, the pairs' sums and each pair's count and weight.
struct DistanceResult {
    std::vector<double> result, means, aux;
};

DistanceResult distances(const Cases& d, int code, bool pairwise, int blockRows) {
    const int npack = static_cast<int>(packedSize(d.nvar));
    const std::size_t square = static_cast<std::size_t>(d.nvar) * d.nvar;
    DistanceResult out{std::vector<double>(packedSize(d.nvar), 0.0),
                       std::vector<double>(pairwise ? square : d.nvar + 2, 0.0),
                       std::vector<double>(pairwise ? 2 * packedSize(d.nvar) : 2, 0.0)};
    std::vector<double> squares(square, 0.0);
    const int frequency = 1;
    const int weight = d.nvar + 2;
    forEachBlock(d, blockRows, [&](const double* block, int count, int state) {
        if (pairwise)
            AccumulatePairwise(out.result.data(), block, out.means.data(), squares.data(),
                               out.aux.data(), npack, frequency, weight, count, count, d.nvar, code,
                               state);
        else
            AccumulateListwise(out.result.data(), block, out.means.data(), out.aux.data(),
                               frequency, weight, count, count, d.nvar, code, state);
        return true;
    });
    return out;
}

struct DistanceCase {
    const char* fault;
    Shape shape;
    int code;
    bool pairwise;
    int rows;
    bool holes;   // every 29th cell missing besides the shape's
    int hugeRow;  // a value 2^300 there (0: none): a part the exact sums cannot hold
};

const DistanceCase kDistanceCases[] = {
    {"EUCLIDEAN, frequencies and weights", Shape::FrequencyWeight, kCommandEuclidean, false, 200000,
     false, 0},
    {"CITY, PAIRWISE counts per pair", Shape::Missing, kCommandCity, true, 200000, false, 0},
    {"QSK, PAIRWISE with weights: each pair's sums and masses", Shape::FrequencyWeight, kCommandQsk,
     true, 200000, true, 0},
    {"BC, PAIRWISE unweighted", Shape::Plain, kCommandBrayCurtis, true, 150000, true, 0},
    {"QSK, parts without a row of positive mass", Shape::EmptyMiddle, kCommandQsk, false, 300000,
     false, 0},
    {"EUCLIDEAN, PAIRWISE with weights", Shape::FrequencyWeight, kCommandEuclidean, true, 120000,
     true, 0},
    {"CITY: a part that cannot be exact hands over at its row", Shape::Plain, kCommandCity, false,
     200000, false, 170001},
};

// The distances' sums are exact, so a block summed in parts on any number of threads gives the
// bits of the serial pass in small blocks; so too when one part fails (as an allocation would):
// its rows and the later ones are then summed on the calling thread.
TEST_F(PartsTest, DistancesInPartsAreTheSerialBitsEvenWhenAPartFails) {
    for (const DistanceCase& c : kDistanceCases) {
        Cases d = makeCases(c.shape, 10, c.rows, 31u + static_cast<unsigned>(c.rows));
        for (int r = 1; c.holes && r <= d.rows; ++r)
            for (int v = 1; v <= d.nvar; ++v)
                if ((7 * r + v) % 29 == 0) d.at(r, v) = kMissingCode;
        if (c.hugeRow > 0) d.at(c.hugeRow, 3) = 0x1p300;
        orv::kernel::setPoolThreads(1);
        const DistanceResult reference = distances(d, c.code, c.pairwise, kReferenceBlockRows);
        for (const int threads : kThreadCounts)
            for (const int failing : {-1, 1}) {
                orv::kernel::setPoolThreads(threads);
                SetFailingDistancePart(failing);
                const DistanceResult split = distances(d, c.code, c.pairwise, c.rows);
                SetFailingDistancePart(-1);
                const std::string what = std::string(c.fault) + ", " + std::to_string(threads) +
                                         " threads, failing part " + std::to_string(failing);
                EXPECT_EQ(split.result, reference.result) << what;
                EXPECT_EQ(split.means, reference.means) << what;
                EXPECT_EQ(split.aux, reference.aux) << what;
            }
        EXPECT_EQ(orv::kernel::pendingError(), 0) << c.fault;
    }
}

// A block in parts asks for the interrupt on the calling thread between its rounds of parts
// (each some tens of milliseconds of work): asked at the first, the pass stops there with common
// message 21 pending, and the arrays hold the sums of the rows taken so far.
TEST_F(PartsTest, AnInterruptStopsADistanceBlockInPartsBetweenRounds) {
    // 60 variables: a round of parts takes about 18,000 rows, so 40,000 rows are three rounds.
    const Cases d = makeCases(Shape::Plain, 60, 40000, 41u);
    for (const int threads : {2, 8}) {
        orv::kernel::setPoolThreads(threads);
        orv::kernel::clearPendingError();
        orv::kernel::scheduleInterrupt(1);
        const DistanceResult run = distances(d, kCommandCity, false, d.rows);
        orv::kernel::scheduleInterrupt(0);
        EXPECT_EQ(orv::kernel::pendingError(), kCommonMsgInterrupted) << threads << " threads";
        const double n = run.aux[0];
        EXPECT_GT(n, 0.0) << threads << " threads";
        EXPECT_LT(n, d.rows) << threads << " threads: not stopped before the end";
        // Every row is complete, so the rows taken are the first n.
        for (const auto& [i, j] : {std::pair{2, 1}, std::pair{60, 31}}) {
            long double sum = 0.0L;
            for (int r = 1; r <= static_cast<int>(n); ++r)
                sum += std::fabs(static_cast<long double>(d.at(r, i)) - d.at(r, j));
            EXPECT_NEAR(run.result[packedIndex(i, j)], static_cast<double>(sum),
                        1e-15 * static_cast<double>(sum))
                << threads << " threads, pair " << i << "," << j;
        }
    }
    orv::kernel::clearPendingError();
}

// ----- binary tables --------------------------------------------------------------------------

struct BinaryResult {
    std::vector<double> result, aux, tables;
};

// 0/1 cases with some missing values and frequencies 0 to 2, in blocks of `blockRows` rows.
BinaryResult binary(const Cases& d, int selector, int blockRows, int frequencyFlag) {
    const int npack = static_cast<int>(packedSize(d.nvar));
    BinaryResult out{std::vector<double>(static_cast<std::size_t>(npack), -1.0),
                     std::vector<double>(2 * static_cast<std::size_t>(npack), 0.0),
                     std::vector<double>(4 * static_cast<std::size_t>(npack), 0.0)};
    forEachBlock(d, blockRows, [&](const double* block, int count, int state) {
        AccumulateBinary(out.result.data(), block, out.aux.data(), out.tables.data(), state, count,
                         npack, count, d.nvar, frequencyFlag, selector);
        return orv::kernel::pendingError() == 0;
    });
    return out;
}

Cases binaryCases(int nvar, int rows, bool missing, bool frequencies, std::uint32_t seed) {
    Cases d{nvar, rows, std::vector<double>(static_cast<std::size_t>(rows) * (nvar + 2), 1.0)};
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int r = 1; r <= rows; ++r) {
        const double common = uniform(random);
        for (int v = 1; v <= nvar; ++v) {
            const double x = common + uniform(random) < 0.6 + 0.05 * v ? 1.0 : 0.0;
            d.at(r, v) = missing && uniform(random) < 0.05 ? kMissingCode : x;
        }
        if (frequencies)
            d.at(r, nvar + 1) = static_cast<double>(static_cast<int>(uniform(random) * 3.0));
    }
    return d;
}

struct BinaryCase {
    const char* fault;
    int selector;
    int nvar;
    int rows;
    bool missing;
    bool frequencies;
};

// 10 variables: a block splits from 76,261 rows on.
const BinaryCase kBinaryCases[] = {
    {"S2 tables of two parts", kS2, 10, 160000, false, false},
    {"missing values skipped pair by pair", kS3, 10, 400000, true, false},
    {"frequencies 0 to 2 count as whole cases", kS6, 10, 400000, true, true},
    {"TETRACHORIC's one block of every case", kTetrachoric, 10, 700000, true, true},
};

TEST_F(PartsTest, BinaryTablesInPartsAreTheSerialTablesOnAnyThreadCount) {
    for (const BinaryCase& c : kBinaryCases) {
        const Cases d = binaryCases(c.nvar, c.rows, c.missing, c.frequencies, 3u + c.rows);
        const int frequencyFlag = c.frequencies ? 1 : 0;
        const std::size_t npack = packedSize(c.nvar);
        ASSERT_GT(blockParts(c.rows, npack, 5 * npack), 1)
            << c.fault << ": the block must be split";
        orv::kernel::setPoolThreads(1);
        const BinaryResult reference = binary(d, c.selector, kReferenceBlockRows, frequencyFlag);
        for (const int threads : kThreadCounts) {
            orv::kernel::setPoolThreads(threads);
            const BinaryResult split = binary(d, c.selector, c.rows, frequencyFlag);
            const std::string what = std::string(c.fault) + ", " + std::to_string(threads) +
                                     " threads";
            // The cells are sums of whole frequencies: exact in any order.
            EXPECT_EQ(split.aux, reference.aux) << what;
            EXPECT_EQ(split.tables, reference.tables) << what;
            EXPECT_EQ(split.result, reference.result) << what;
        }
        EXPECT_EQ(orv::kernel::pendingError(), 0) << c.fault;
    }
}

// A value not 0 or 1 in any part stops the by-group with the one message.
TEST_F(PartsTest, AValueNotBinaryInAnyPartIsReportedOnce) {
    for (const int row : {1, 80000, 159999}) {
        Cases d = binaryCases(10, 160000, false, false, 11u);
        d.at(row, 7) = 2.0;
        for (const int threads : kThreadCounts) {
            orv::kernel::setPoolThreads(threads);
            output_.str("");
            orv::kernel::clearPendingError();
            binary(d, kS2, d.rows, 0);
            EXPECT_EQ(orv::kernel::pendingError(), kModuleErrNotBinary)
                << "row " << row << ", " << threads << " threads";
            const std::string text = output_.str();
            const std::string number = "\"catalog\":" + std::to_string(kModuleNumber) +
                                       ",\"number\":" + std::to_string(kModuleErrNotBinary) + ",";
            std::size_t found = 0;
            for (std::size_t at = text.find(number); at != std::string::npos;
                 at = text.find(number, at + 1))
                ++found;
            EXPECT_EQ(found, 1u) << "row " << row << ", " << threads << " threads: " << text;
        }
    }
}

}  // namespace
