// The case reader: blocks, listwise deletion, frequency and weight columns, replication by
// frequency and the case labels.
#include "reader/case_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/packed_matrix.h"
#include "kernel/core/interrupt.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::ModuleHarness;

// Characters per row in the label buffer; labels are stored end to end, so row r starts at (r - 1)
// * 12.
constexpr int kWidth = 12;
constexpr double kMissing = -1.0e300;

// What one ReadCaseBlock call left behind. The matrix is column-major with the block's capacity,
// not its row count, as the leading dimension.
struct Block {
    int rows = 0;
    std::vector<double> matrix;
    std::vector<char> labels;
    // The running case counter after this block; it carries on from the blocks before.
    int counter = 0;
};

// Reads blocks of the open file (one by-group) until its end and returns each block.
std::vector<Block> readAll(const std::vector<int>& variables, int capacity, int listwise,
                           int expand, int labelSource, int frequencyFlag, int weightFlag) {
    // 3072 characters are 256 slots of 12, matching the 256 doubles of the numeric row below.
    static char text[3072];
    static double row[256];
    int fileId = INQKS_EX();
    EXPECT_NE(GETBY_EX(&fileId), 0);
    const int nvar = static_cast<int>(variables.size());
    std::vector<Block> blocks;
    int counter = 0;
    // The bound ends the loop should the reader report neither the end of the file nor an error.
    for (int guard = 0; guard < 100; ++guard) {
        Block b;
        // The two extra columns leave room for frequency and weight. The zero fill lets a test
        // recognise a column the reader did not write.
        b.matrix.assign(static_cast<std::size_t>(capacity) * (nvar + 2), 0.0);
        b.labels.assign(static_cast<std::size_t>(capacity) * kWidth + 1, '\0');
        const int total = capacity;
        ReadCaseBlock(text, row, b.matrix.data(), variables.data(), b.labels.data(), frequencyFlag,
                      weightFlag, labelSource, kWidth, capacity, nvar, b.rows, listwise, counter,
                      total, expand);
        b.counter = counter;
        blocks.push_back(b);
        // Tested after the block is stored, so the block that meets the end, or an error, is
        // returned too, even with no rows.
        if (INQEOF_EX(&fileId) != 0 || INQERR_EX() != 0) break;
    }
    return blocks;
}

// Rows and columns count from 1. The capacity must be the one given to readAll, or the index lands
// in another column.
double at(const Block& b, int r, int c, int capacity) {
    return b.matrix[columnMajorIndex(r, c, capacity)];
}

// Cuts the blank padding. An all-blank slot gives "", because npos + 1 wraps to 0.
std::string label(const Block& b, int r) {
    std::string s(b.labels.data() + (r - 1) * kWidth, kWidth);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

TEST(ReadCaseBlock, BlocksEndExactlyAtTheCapacityAndTheEndIsSeenByAnEmptyBlock) {
    ModuleHarness h;
    std::string csv = "X\n";
    for (int k = 1; k <= 500; ++k) csv += std::to_string(k) + "\n";
    ASSERT_FALSE(h.use("five-hundred.csv", csv).empty());
    const auto blocks = readAll({1}, 500, 1, 0, 0, 0, 0);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].rows, 500);
    EXPECT_EQ(at(blocks[0], 500, 1, 500), 500.0);
    EXPECT_EQ(blocks[1].rows, 0);
}

TEST(ReadCaseBlock, ListwiseDropsIncompleteCasesButCountsThem) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("missing.csv", "A,B\n1,.\n,2\n3,NA\n").empty());
    // Dropped cases take no room in the block, so one call passes all three and reaches the end of
    // the file.
    auto blocks = readAll({1, 2}, 3, 1, 0, 0, 0, 0);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].rows, 0);
    EXPECT_GE(blocks[0].counter, 3) << "every read request advances the case counter";
    blocks = readAll({1, 2}, 3, 0, 0, 0, 0, 0);
    ASSERT_EQ(blocks[0].rows, 3);
    EXPECT_EQ(at(blocks[0], 1, 2, 3), kMissing) << "a missing value is stored as the code";
    EXPECT_EQ(at(blocks[0], 2, 1, 3), kMissing);
    EXPECT_EQ(at(blocks[0], 3, 1, 3), 3.0);
}

TEST(ReadCaseBlock, ReplicationByFrequencyAndTheCaseNumbersOfLabels) {
    ModuleHarness h;
    // Case 2 (frequency 0) and case 3 (weight 0) leave no row and use up no case number.
    ASSERT_FALSE(h.use("freq.csv", "A,F,W\n10,3,1\n20,0,1\n30,2,0\n40,-1,1\n50,1,2\n").empty());
    orv::kernel::setFrequencyVariable("F");
    orv::kernel::setWeightVariable("W");
    // Frequency goes to column 2 and the weight column is off, yet the zero weight still removes
    // case 3. The rows are 10 three times and 50 once; 50 is labelled 2 because cases 2 to 4 used
    // no number.
    const auto blocks = readAll({1}, 10, 1, 1, -1, 2, 0);
    ASSERT_EQ(blocks[0].rows, 4);
    const double values[] = {10, 10, 10, 50};
    const char* labels[] = {"1", "1", "1", "2"};
    for (int r = 1; r <= 4; ++r) {
        EXPECT_EQ(at(blocks[0], r, 1, 10), values[r - 1]) << r;
        EXPECT_EQ(at(blocks[0], r, 2, 10), 1.0) << "replicates carry frequency 1";
        EXPECT_EQ(label(blocks[0], r), labels[r - 1]) << r;
    }
}

TEST(ReadCaseBlock, FrequencyAndWeightColumnsWithoutReplication) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("fw.csv", "A,F,W\n1,2,0.5\n2,1,1.5\n").empty());
    orv::kernel::setFrequencyVariable("F");
    orv::kernel::setWeightVariable("W");
    // With one variable in column 1, the flags 2 and 3 are the columns that receive frequency and
    // weight.
    const auto blocks = readAll({1}, 2, 1, 0, 0, 2, 3);
    ASSERT_EQ(blocks[0].rows, 2);
    EXPECT_EQ(at(blocks[0], 1, 2, 2), 2.0);
    EXPECT_EQ(at(blocks[0], 1, 3, 2), 0.5);
    EXPECT_EQ(at(blocks[0], 2, 3, 2), 1.5);
}

TEST(ReadCaseBlock, LabelsFromTheIdVariableAndNumbersOfDroppedCases) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("id.csv", "NAME,A\nfirst,1\nsecond,.\nthird,3\n").empty());
    // A positive label source is the number of the label variable, here NAME; -1 below asks for
    // case numbers instead.
    auto blocks = readAll({2}, 3, 1, 0, 1, 0, 0);
    ASSERT_EQ(blocks[0].rows, 2);
    EXPECT_EQ(label(blocks[0], 1), "first");
    EXPECT_EQ(label(blocks[0], 2), "third");
    blocks = readAll({2}, 3, 1, 0, -1, 0, 0);
    EXPECT_EQ(label(blocks[0], 2), "3") << "the dropped case used up number 2";
}

TEST(ReadCaseBlock, AColumnOfVariableZeroIsNotWritten) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("zero.csv", "A,B\n1,2\n").empty());
    // The 0 still occupies column 1, which keeps its zero fill, and B lands in column 2.
    const auto blocks = readAll({0, 2}, 1, 1, 0, 0, 0, 0);
    ASSERT_EQ(blocks[0].rows, 1);
    EXPECT_EQ(at(blocks[0], 1, 1, 1), 0.0);
    EXPECT_EQ(at(blocks[0], 1, 2, 1), 2.0);
}

TEST(ReadCaseBlock, InterruptPrintsCommonMessage21AndKeepsTheRowsSoFar) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("stop.csv", "A\n1\n2\n3\n4\n").empty());
    // The third read is interrupted, so two of the four cases remain; readAll then stops on the
    // pending error.
    orv::kernel::scheduleInterrupt(3);
    const auto blocks = readAll({1}, 4, 1, 0, 0, 0, 0);
    orv::kernel::scheduleInterrupt(0);
    EXPECT_EQ(blocks.back().rows, 2);
    EXPECT_NE(INQERR_EX(), 0);
    // Cleared only after the check above. Left pending, it would end a later readAll after its
    // first block.
    orv::kernel::clearPendingError();
}

}  // namespace
