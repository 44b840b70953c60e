// A command that holds a whole by-group asks for more memory than the machine has free: it is
// refused before anything is touched, with "Not enough memory" and a note that says how much it
// asked and how to make the cases fewer; a blockwise command on the same file never asks that
// much, and with the memory there again the same command runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/core/memory.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::linesOf;
using orv::test::ModuleHarness;

constexpr int kCases = 1000000;
constexpr int kVariables = 3;

std::string threeColumns() {
    std::string csv = "A,B,C\n";
    for (int i = 0; i < kCases; ++i)
        csv += std::to_string(i % 97) + "," + std::to_string(i % 89) + "," +
               std::to_string(i % 83) + "\n";
    return csv;
}

bool anyContains(const std::vector<std::string>& lines, const std::string& needle) {
    for (const std::string& line : lines)
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

TEST(MemoryShortfall, AOneBlockCommandSaysWhatItNeedsBeforeItStarts) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("three.csv", threeColumns()).empty());
    // 10 MB free: the ranks of a million cases of three variables need at least 24 MB.
    orv::kernel::setAvailableMemory(10'000'000);
    const auto refused = h.run("SPEARMAN A B C");
    const auto blockwise = h.run("PEARSON A B C");
    orv::kernel::setAvailableMemory(0);
    EXPECT_TRUE(anyContains(refused, "Not enough memory for this command.")) << refused.front();
    // The note names the request, whatever the module's exact layout, and the free memory.
    const std::string free = "more than the 10 MB this machine has free; SAMPLE FRACTION f";
    ASSERT_TRUE(anyContains(refused, free)) << refused.back();
    for (const std::string& line : refused) {
        const auto at = line.find("It needs ");
        if (at == std::string::npos) continue;
        const long mb = std::stol(line.substr(at + 9));
        EXPECT_GE(mb, static_cast<long>(kCases) * kVariables * 8 / 1000000) << line;
    }
    EXPECT_FALSE(linesOf(refused, "matrix").size() > 0) << "a matrix after the refusal";
    EXPECT_FALSE(anyContains(blockwise, "Not enough memory")) << "a blockwise command refused";
    EXPECT_FALSE(linesOf(blockwise, "matrix").empty());
    // With the memory there, the command runs and says nothing of memory.
    const auto ran = h.run("SPEARMAN A B C");
    EXPECT_FALSE(anyContains(ran, "Not enough memory"));
    EXPECT_FALSE(linesOf(ran, "matrix").empty());
}

}  // namespace
