// The module's by-value wrappers of the kernel's by-address routines: each must hand the kernel
// what the caller meant and give back what the kernel answered, against the real kernel.
#include "module/kernel_calls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kernel/command/command_line.h"
#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/interrupt.h"
#include "module/module_state.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::ModuleHarness;

// The names the kernel's header rule gives these headers: folded to upper case, cut to 12.
const char* kFile = "alpha,Longname_abcdef,C\n1,2,3\n";

TEST(KernelCalls, VariableNameIsTheNameCutToTheWidthWithoutPadding) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("names.csv", kFile).empty());
    const int fileId = INQKS_EX();
    struct Case {
        const char* name;
        int variable, width;
        const char* expected;
    };
    const Case cases[] = {
        {"a short name has no blanks or zeros after it", 1, 12, "ALPHA"},
        {"a name of the whole width", 2, 12, "LONGNAME_ABC"},
        {"a width below the name's length cuts it", 2, 4, "LONG"},
        {"a width above the name width", 3, 40, "C"},
        {"no width, no name", 1, 0, ""},
        {"a variable the file does not have", 4, 12, ""},
        {"variable 0", 0, 12, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VariableName(c.variable, c.width, fileId), std::string(c.expected)) << c.name;
    // A message insert takes the name width the kernel reports.
    RefreshKernelValues();
    EXPECT_EQ(InsertName(2, fileId), "LONGNAME_ABC");
    char insert[kNameInsertBytes];
    std::memset(insert, 'X', sizeof insert);
    VariableNameInsert(1, fileId, insert);
    EXPECT_STREQ(insert, "ALPHA");
}

TEST(KernelCalls, FillNameSlotPadsWithBlanksAndWritesNothingPastTheSlot) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("slots.csv", kFile).empty());
    const int fileId = INQKS_EX();
    struct Case {
        const char* name;
        int variable;
        const char* expected;  // the 12 characters of the slot
    };
    const Case cases[] = {
        {"a short name", 1, "ALPHA       "},
        {"a name of the whole width", 2, "LONGNAME_ABC"},
        {"a variable the file does not have", 9, "            "},
    };
    for (const Case& c : cases) {
        char buffer[16];
        std::memset(buffer, 'X', sizeof buffer);
        FillNameSlot(buffer, c.variable, 12, fileId);
        EXPECT_EQ(std::string(buffer, 12), std::string(c.expected)) << c.name;
        EXPECT_EQ(std::string(buffer + 12, 4), "XXXX") << c.name;
    }
}

TEST(KernelCalls, ReadNumberAndReadIntegerSayWhetherANumberFollowed) {
    struct Case {
        const char* line;
        bool integerRead;
        int integer;
        bool numberRead;  // read after the integer's attempt
        double number;
    };
    const Case cases[] = {
        {"7", true, 7, false, 0.0},
        {"-3 4", true, -3, true, 4.0},
        // Not a whole number of the int range: ReadInteger leaves it for ReadNumber.
        {"2.5", false, 0, true, 2.5},
        {"3000000000", false, 0, true, 3.0e9},
        {"WORD", false, 0, false, 0.0},
        {"", false, 0, false, 0.0},
    };
    for (const Case& c : cases) {
        orv::kernel::setCommandLine(c.line);
        int integer = 99;
        double number = 99.0;
        EXPECT_EQ(ReadInteger(integer), c.integerRead) << c.line;
        EXPECT_EQ(integer, c.integer) << c.line;
        EXPECT_EQ(ReadNumber(number), c.numberRead) << c.line;
        EXPECT_EQ(number, c.number) << c.line;
    }
}

TEST(KernelCalls, ReadVariableListReturnsTheCountAndABadNameLeavesAnErrorPending) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("lists.csv", kFile).empty());
    RefreshKernelValues();
    std::vector<char> names(static_cast<std::size_t>(gModule.nameBufferBytes));
    std::vector<int> numbers(static_cast<std::size_t>(gModule.maxVariables));
    struct Case {
        const char* line;
        std::vector<int> expected;
        bool errorPending;
    };
    const Case cases[] = {
        {"ALPHA C / PROB", {1, 3}, false},
        {"ALPHA TO C", {1, 2, 3}, false},
        {"ALPHA NOSUCHNAME", {}, true},
    };
    for (const Case& c : cases) {
        orv::kernel::setCommandLine(c.line);
        orv::kernel::clearPendingError();
        const int count = ReadVariableList(names.data(), numbers.data(), gModule.maxVariables,
                                           gModule.nameWidth, gModule.nameBufferBytes);
        EXPECT_EQ(ErrorPending(), c.errorPending) << c.line;
        if (c.errorPending) continue;
        ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.line;
        EXPECT_EQ(std::vector<int>(numbers.begin(), numbers.begin() + count), c.expected) << c.line;
    }
    orv::kernel::clearPendingError();
}

TEST(KernelCalls, PendingErrorMissingCodeAndInterrupt) {
    orv::kernel::clearPendingError();
    EXPECT_FALSE(ErrorPending());
    RaisePendingError();
    EXPECT_TRUE(ErrorPending());
    EXPECT_EQ(orv::kernel::pendingError(), 1);
    ClearPendingError();
    EXPECT_FALSE(ErrorPending());

    EXPECT_EQ(MissingCode(), orv::kernel::kMissingCode);
    const double missing = orv::kernel::kMissingCode;
    EXPECT_TRUE(IsMissing(missing));
    EXPECT_FALSE(IsMissing(std::nextafter(missing, 0.0)));
    EXPECT_FALSE(IsMissing(0.0));
    EXPECT_FALSE(IsMissing(std::numeric_limits<double>::quiet_NaN()));

    // The request is answered once.
    EXPECT_FALSE(InterruptRequested());
    orv::kernel::requestInterrupt();
    EXPECT_TRUE(InterruptRequested());
    EXPECT_FALSE(InterruptRequested());
}

// Closed forms: the beta distribution I_x(a, b) with a = 2, b = 1 is x^2 and with a = 1, b = 2
// is 1 - (1 - x)^2 (so the parameters' order shows); chi-square with 2 degrees of freedom has
// F(x) = 1 - exp(-x/2), upper tail exp(-x/2) and quantile -2 ln(1 - p).
TEST(KernelCalls, DistributionsTakeTheirParametersInOrder) {
    struct Case {
        const char* name;
        double value;
        double expected;
    };
    const double x = 0.3;
    const Case cases[] = {
        {"beta(2, 1)", DistributionFunction(x, 2.0, 1.0, kDistBeta), x * x},
        {"beta(1, 2)", DistributionFunction(x, 1.0, 2.0, kDistBeta), 1.0 - (1.0 - x) * (1.0 - x)},
        {"chi-square 2 df", DistributionFunction(3.0, 2.0, 2.0, kDistChiSquare), -std::expm1(-1.5)},
        {"chi-square 2 df upper tail", UpperTail(100.0, 2.0, 2.0, kDistChiSquare), std::exp(-50.0)},
        {"chi-square 2 df quantile", DistributionQuantile(0.95, 2.0, 2.0, kDistChiSquare),
         -2.0 * std::log1p(-0.95)},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(c.value / c.expected, 1.0, 1e-9) << c.name << ": " << c.value;
}

}  // namespace
