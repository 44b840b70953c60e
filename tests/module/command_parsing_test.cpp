// Parsing of module commands: the '*' split, the default list, the options and their errors.
#include "module/command_parsing.h"

#include <gtest/gtest.h>

#include <vector>

#include "module/command_codes.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "module/run_state.h"
#include "kernel/core/constants.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/memory.h"
#include "tests/support/module_harness.h"

namespace {

using orv::test::hasNumbered;
using orv::test::ModuleHarness;

// An error or warning is looked up by catalogue and number together, so each expectation below has
// to say which catalogue the number belongs to.
constexpr int kModule = kModuleCatalog;
constexpr int kCommon = orv::kernel::kCommonCatalog;

// Both result lists run parallel to the merged list: a positive entry belongs to that side, a
// negative one only to the other. Rows 1 2 3 against columns 2 4 merge to 1 2 3 4, so the row list
// is 1 2 3 -4 and the column list -1 2 -3 4; variable 2 is positive in both because it was named
// on both sides.
TEST(SplitLists, MergesRowAndColumnVariables) {
    struct Case {
        const char* name;
        std::vector<int> rows, columns;
        std::vector<int> variables, rowList, columnList;
    };
    const Case cases[] = {
        {"disjoint lists", {1, 2}, {3, 4}, {1, 2, 3, 4}, {1, 2, -3, -4}, {-1, -2, 3, 4}},
        {"a column variable that is also a row variable",
         {1, 2, 3},
         {2, 4},
         {1, 2, 3, 4},
         {1, 2, 3, -4},
         {-1, 2, -3, 4}},
        {"identical lists", {1, 2}, {2, 1}, {1, 2}, {1, 2}, {1, 2}},
    };
    for (const Case& c : cases) {
        // The lists grow in place, so each array must have room for the merged list, not just for
        // its own side. The largest merge here has 4 entries.
        int variables[8] = {}, rowList[8] = {}, columnList[8] = {};
        int n = static_cast<int>(c.rows.size());
        // The row variables must be in both arrays beforehand: they are the start of the merged
        // list, and new column variables are added behind them. That is why identical lists 1 2
        // and 2 1 keep the row order 1 2.
        for (int i = 0; i < n; ++i) variables[i] = rowList[i] = c.rows[i];
        for (std::size_t i = 0; i < c.columns.size(); ++i) columnList[i] = c.columns[i];
        // Here n plays two parts: it enters as the number of row variables and comes back as the
        // length of the merged list, from 3 to 4 in the second case.
        SplitLists(variables, rowList, columnList, n, static_cast<int>(c.columns.size()), n);
        // This has to stop the test on a mismatch, because n bounds the three copies below and a
        // wrong value could read past the arrays.
        ASSERT_EQ(n, static_cast<int>(c.variables.size())) << c.name;
        EXPECT_EQ(std::vector<int>(variables, variables + n), c.variables) << c.name;
        EXPECT_EQ(std::vector<int>(rowList, rowList + n), c.rowList) << c.name;
        EXPECT_EQ(std::vector<int>(columnList, columnList + n), c.columnList) << c.name;
    }
}

// Parses a command line of the given command against the open file, without running it.
struct Parsed {
    // The outcome of one parse, copied out of shared storage. The three flags live in the global
    // gModule and the variable numbers in a static array, and the next call of parse overwrites
    // both, so tests compare these copies rather than the originals.
    bool ok;
    RunState run;
    int prob, bonferroni, dunnSidak;
    std::vector<int> variables;
};

// Needs a file already opened through a ModuleHarness, since the inquiries below describe the
// current file. The text in rest is what follows the command name; the command itself is given
// only by its code. The two buffers are static, so they outlive the call, but each call reuses
// them.
Parsed parse(int commandCode, const std::string& rest) {
    static char nameBuffer[3072];
    static int variableList[256];
    RunState run;
    run.commandCode = commandCode;
    // The file number comes first because the three inquiries after it are given its address.
    run.fileId = INQKS_EX();
    run.frequencyVariable = INQIFR_EX(&run.fileId);
    run.weightVariable = INQIWT_EX(&run.fileId);
    run.fileVariables = INQFNV_EX(&run.fileId);
    run.nameBuffer = nameBuffer;
    run.variableList = variableList;
    orv::kernel::setCommandLine(rest);
    // Some cases are meant to fail, so a pending error is cleared before each parse to keep one
    // case from affecting the next.
    orv::kernel::clearPendingError();
    const bool ok = ParseCommand(run);
    // The flags and the list are copied before ReleaseBuffers runs. The length of the list is
    // run.n, which must stay between 0 and 256 even when the parse is refused, as the copy is made
    // in both outcomes.
    Parsed p{ok,
             run,
             gModule.prob,
             gModule.bonferroni,
             gModule.dunnSidak,
             std::vector<int>(variableList, variableList + run.n)};
    ReleaseBuffers();
    return p;
}

// Seven columns and three cases. NAME holds text, so it splits the numeric columns: A to D are
// variables 1 to 4, while F and W are 6 and 7. F and W are ordinary variables until a test sets
// them as frequency and weight.
const char* kFile = "A,B,C,D,NAME,F,W\n1,2,3,4,x,1,1\n2,1,4,3,y,2,1\n3,5,1,2,z,1,2\n";

// Each row gives the complete set of options, so a word that changes a field it should not touch
// fails too. Order matters for the missing-value choice: EM PAIRWISE ends with listwise 0 and the
// plain command code, while PAIRWISE EM ends with listwise 1 and the EM offset added. A number out
// of range, such as ITER 0, leaves the default of 20 and does not refuse the command.
TEST(ParseCommand, OptionsSetTheirFieldsAndOutOfRangeNumbersKeepDefaults) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("opts.csv", kFile).empty());
    struct Case {
        const char* name;
        int command;
        const char* rest;
        // methodCode starts as the command code, and HADI or EM adds its own offset, so one number
        // tells both the command and the method.
        int listwise, methodCode, iterations;
        double convergence, tolerance, tDegrees;
        // Tells a T the user gave from the default: tDegrees is 5 without any T, so its value
        // alone could not show that the option was named. T 9 gives 9 and sets this to 1.
        int distributionGiven;
    };
    constexpr int kSscp = kCommandSscp, kCovariance = kCommandCovariance;
    constexpr int kPearson = kCommandPearson;
    const Case cases[] = {
        {"defaults", kPearson, "A B", 1, kPearson, 20, 0.001, 0.0001, 5.0, 0},
        {"pairwise by two letters", kPearson, "A B / PA", 0, kPearson, 20, 0.001, 0.0001, 5.0, 0},
        {"hadi raises the method", kCovariance, "A B / HADI", 1, kCovariance + kMethodHadi, 20,
         0.001, 0.0001, 5.0, 0},
        {"em then pairwise drops em", kPearson, "A B / EM PAIRWISE", 0, kPearson, 20, 0.001, 0.0001,
         5.0, 0},
        {"pairwise then em is em", kPearson, "A B / PAIRWISE EM", 1, kPearson + kMethodEm, 20,
         0.001, 0.0001, 5.0, 0},
        {"iter and convergence in range", kSscp, "A B / EM ITER 7 CONVERGENCE 0.01", 1,
         kSscp + kMethodEm, 7, 0.01, 0.0001, 5.0, 0},
        {"out of range numbers are ignored", kPearson, "A B / EM ITER 0 CONVERGENCE 1 TOLERANCE 0",
         1, kPearson + kMethodEm, 20, 0.001, 0.0001, 5.0, 0},
        {"negative iteration limit is ignored", kPearson, "A B / EM ITER -3", 1,
         kPearson + kMethodEm, 20, 0.001, 0.0001, 5.0, 0},
        {"T selects the t model", kPearson, "A B / EM T 9", 1, kPearson + kMethodEm, 20, 0.001,
         0.0001, 9.0, 1},
        {"TO selects TOLERANCE, not T", kPearson, "A B / EM TO 0.01", 1, kPearson + kMethodEm, 20,
         0.001, 0.01, 5.0, 0},
        {"TOL selects TOLERANCE", kPearson, "A B / TOL 0.02", 1, kPearson, 20, 0.001, 0.02, 5.0, 0},
    };
    // ML chooses EM's maximum-likelihood divisor; only the two letters select it.
    EXPECT_EQ(parse(kCovariance, "A B / EM").run.options.maximumLikelihood, 0);
    EXPECT_EQ(parse(kCovariance, "A B / EM ML").run.options.maximumLikelihood, 1);
    EXPECT_FALSE(parse(kCovariance, "A B / EM MLE").ok) << "MLE is no option";
    for (const Case& c : cases) {
        const Parsed p = parse(c.command, c.rest);
        ASSERT_TRUE(p.ok) << c.name;
        EXPECT_EQ(p.run.options.listwise, c.listwise) << c.name;
        EXPECT_EQ(p.run.options.methodCode, c.methodCode) << c.name;
        EXPECT_EQ(p.run.options.iterations, c.iterations) << c.name;
        EXPECT_DOUBLE_EQ(p.run.options.convergence, c.convergence) << c.name;
        EXPECT_DOUBLE_EQ(p.run.options.tolerance, c.tolerance) << c.name;
        EXPECT_DOUBLE_EQ(p.run.options.tDegrees, c.tDegrees) << c.name;
        EXPECT_EQ(p.run.options.distributionGiven, c.distributionGiven) << c.name;
    }
}

// Naming an adjustment also asks for probabilities, and the two adjustments exclude each other:
// BONFERRONI DUNN_SIDAK gives prob 1, bonferroni 0, dunnSidak 1.
TEST(ParseCommand, SignificanceFlags) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("sig.csv", kFile).empty());
    struct Case {
        const char* rest;
        int prob, bonferroni, dunnSidak;
    };
    // The row without options comes last on purpose of the check: the flags are global, so any
    // left set by the rows before it would show up here.
    const Case cases[] = {
        {"A B / PROB", 1, 0, 0},
        {"A B / PROB BONFERRONI", 1, 1, 0},
        {"A B / BPROB", 1, 1, 0},
        {"A B / DUNN_SIDAK PROB", 1, 0, 1},  // PROB leaves the adjustment alone
        {"A B / BONFERRONI DUNN_SIDAK", 1, 0, 1},
        {"A B", 0, 0, 0},  // every parse starts from cleared flags
    };
    for (const Case& c : cases) {
        const Parsed p = parse(kCommandPearson, c.rest);
        ASSERT_TRUE(p.ok) << c.rest;
        EXPECT_EQ(p.prob, c.prob) << c.rest;
        EXPECT_EQ(p.bonferroni, c.bonferroni) << c.rest;
        EXPECT_EQ(p.dunnSidak, c.dunnSidak) << c.rest;
    }
}

TEST(ParseCommand, NormalModelReadsItsTwoNumbers) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("normal.csv", kFile).empty());
    const Parsed p = parse(kCommandPearson, "A B / EM NORMAL 0.1 4");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.run.options.normalGiven, 1);
    EXPECT_DOUBLE_EQ(p.run.options.normalValue1, 0.1);
    EXPECT_DOUBLE_EQ(p.run.options.normalValue2, 4.0);
    // Both numbers are out of range, yet the parse succeeds: 1.5 and -2 are each stored as 0
    // instead of stopping the command.
    const Parsed bad = parse(kCommandPearson, "A B / EM NORMAL 1.5 -2");
    ASSERT_TRUE(bad.ok);
    EXPECT_DOUBLE_EQ(bad.run.options.normalValue1, 0.0);
    EXPECT_DOUBLE_EQ(bad.run.options.normalValue2, 0.0);
}

TEST(ParseCommand, ListsAndDefaultList) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("lists.csv", kFile).empty());
    // Set once for all three parses: parse asks the file for its frequency and weight variables
    // each time. Without these two lines F and W would join the default list as 6 and 7.
    orv::kernel::setFrequencyVariable("F");
    orv::kernel::setWeightVariable("W");
    // No list: every numeric variable but the frequency and weight variables, in file order.
    Parsed p = parse(kCommandPearson, "");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.variables, (std::vector<int>{1, 2, 3, 4}));
    // A slash with no names before it still means the default list, so options can be given
    // without naming variables.
    p = parse(kCommandPearson, "/ PROB");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.variables, (std::vector<int>{1, 2, 3, 4}));
    p = parse(kCommandPearson, "A B * C D");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.variables, (std::vector<int>{1, 2, 3, 4}));
    // The star makes the request rectangular. The row and column counts are those of the two
    // sides, while the variable list holds the merged 1 2 3 4.
    EXPECT_EQ(p.run.rectangularFlag, 2);
    EXPECT_EQ(p.run.nRows, 2);
    EXPECT_EQ(p.run.nColumns, 2);
}

// These run the whole command, name included, so they also check what follows a refusal. The error
// for an unknown option depends on the command: COVARIANCE and SSCP share one, PEARSON has its
// own, and EUCLIDEAN, GAMMA and TAU share another. Unlike ITER or TOLERANCE, a confidence level of
// 0 or 100 is refused rather than replaced by a default.
TEST(ParseCommand, ErrorsOfTheListAndTheOptions) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("errors.csv", kFile).empty());
    struct Case {
        const char* line;
        int catalog, number;
    };
    const Case cases[] = {
        {"COVARIANCE A B / PROB", kModule, kModuleErrOptionMoments},  // PROB belongs to PEARSON
        {"SSCP A B / XY", kModule, kModuleErrOptionMoments},
        {"EUCLIDEAN A B / HADI", kModule, kModuleErrOptionOther},
        {"GAMMA A B / PROB", kModule, kModuleErrOptionOther},  // no test for GAMMA
        {"TAU A B / CI", kModule, kModuleErrOptionOther},      // no limits for TAU
        {"PEARSON A B / CI 100", kModule, kModuleErrConfidenceLevel},
        {"PEARSON A B / CI 0", kModule, kModuleErrConfidenceLevel},
        {"PEARSON A B / XX", kModule, kModuleErrOptionPearson},
        {"PEARSON A B / TX", kModule, kModuleErrOptionPearson},
        // the second method is no longer accepted
        {"PEARSON A B / HADI EM", kModule, kModuleErrOptionPearson},
        {"PEARSON A B / EM HADI", kModule, kModuleErrOptionPearson},
        {"PEARSON A B * / PROB", kModule, kModuleErrEmptyColumnList},
        // a trailing star is not silently dropped
        {"PEARSON A B *", kModule, kModuleErrEmptyColumnList},
    };
    for (const Case& c : cases) {
        const auto lines = h.run(c.line);
        EXPECT_TRUE(hasNumbered(lines, "error", c.catalog, c.number)) << c.line;
        EXPECT_TRUE(orv::test::linesOf(lines, "matrix").empty()) << c.line;
        // A command that stops halfway must still give back its memory, so nothing may remain
        // booked to the module after an error.
        EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u) << c.line;
    }
    const auto lines = h.run("PEARSON A B / XX");
    const auto errors = orv::test::linesOf(lines, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("XX"), std::string::npos) << "the bad word is named";
}

// A word selects an option only as its abbreviation (two letters at least) or as the whole
// keyword followed by more letters; any other word stops the command, so a slip of the keyboard
// never changes the analysis. Each case names the fault it catches.
TEST(ParseCommand, OptionWordsSelectByAbbreviationOrExtensionOnly) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("words.csv", kFile).empty());
    struct Case {
        const char* fault;
        const char* rest;
        bool accepted;
        int listwise, methodCode, iterations, prob;
    };
    // PARTIAL and PAIRWSE begin like PAIRWISE but then depart from it, so they are neither a
    // shortened nor a lengthened form. TOLX fails the same way although TOL alone is accepted. EMX
    // shows that a two-letter keyword takes no extra letters. The zeros in refused rows are only
    // fillers.
    const Case cases[] = {
        {"two-letter abbreviation refused", "A B / PA", true, 0, 3, 20, 0},
        {"longer abbreviation refused", "A B / pair", true, 0, 3, 20, 0},
        {"extended keyword refused", "A B / PROBABILITIES", true, 1, 3, 20, 1},
        {"extended ITER refused", "A B / EM ITERATIONS 7", true, 1, 203, 7, 0},
        {"PARTIAL taken for PAIRWISE", "A B / PARTIAL", false, 0, 0, 0, 0},
        {"a misspelt PAIRWISE accepted", "A B / PAIRWSE", false, 0, 0, 0, 0},
        {"EMPTY taken for EM", "A B / EMPTY", false, 0, 0, 0, 0},
        {"BOGUS taken for BONFERRONI", "A B / BOGUS", false, 0, 0, 0, 0},
        {"one letter taken for EM", "A B / E", false, 0, 0, 0, 0},
        {"TOLX taken for TOLERANCE", "A B / TOLX 0.1", false, 0, 0, 0, 0},
        {"a two-letter keyword extended", "A B / EMX", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // 3 is the command code, which stays as the method code in the accepted rows without EM;
        // 203 in the ITERATIONS row is that 3 with the offset for EM added.
        const Parsed p = parse(3, c.rest);
        EXPECT_EQ(p.ok, c.accepted) << c.fault;
        // Options are compared only after an expected success; a wrong outcome has already been
        // reported by the line above.
        if (!p.ok || !c.accepted) continue;
        EXPECT_EQ(p.run.options.listwise, c.listwise) << c.fault;
        EXPECT_EQ(p.run.options.methodCode, c.methodCode) << c.fault;
        EXPECT_EQ(p.run.options.iterations, c.iterations) << c.fault;
        EXPECT_EQ(p.prob, c.prob) << c.fault;
    }
}

// Options that contradict each other, or that the chosen method does not use, run as applied
// and say so with a warning of the module's catalogue; the matrix is still printed.
TEST(ParseCommand, ContradictoryAndIgnoredOptionsWarn) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("warn.csv", kFile).empty());
    struct Case {
        const char* line;
        int warning;         // 0: none
        bool matrix = true;  // HADI needs more than 3p + 1 cases: the file has 3
    };
    // A repeated option is no contradiction, so PROB PROB passes silently, and so does EM
    // LISTWISE, because EM itself leaves listwise at 1. TOLERANCE serves both HADI and EM, whereas
    // ITER, T and ML serve EM alone, which is why two different warnings exist.
    const Case cases[] = {
        {"PEARSON A B / LISTWISE PAIRWISE", kModuleWarnLastOneHolds},
        {"PEARSON A B / EM PAIRWISE", kModuleWarnLastOneHolds},
        {"PEARSON A B / PROB BONFERRONI", kModuleWarnAdjustmentHolds},
        {"PEARSON A B / BONFERRONI DUNN_SIDAK", kModuleWarnAdjustmentHolds},
        {"PEARSON A B / DUNN_SIDAK PROB",
         kModuleWarnAdjustmentHolds},  // PROB leaves the adjustment in place
        {"PEARSON A B / TOLERANCE 0.01", kModuleWarnOnlyWithHadiOrEm},
        {"COVARIANCE A B / ITER 5 T 3", kModuleWarnOnlyWithEm},
        {"COVARIANCE A B / ML", kModuleWarnOnlyWithEm},
        {"COVARIANCE A B / EM ML", 0},
        {"PEARSON A B / EM ITER 5 TOLERANCE 0.01", 0},
        {"PEARSON A B / HADI TOLERANCE 0.01", 0, false},
        {"PEARSON A B / PROB PROB", 0},
        {"PEARSON A B / BPROB BONFERRONI", 0},  // one option by two names
        {"PEARSON A B / EM LISTWISE", 0},
        {"PEARSON A B / PAIRWISE LISTWISE PAIRWISE", kModuleWarnLastOneHolds},
    };
    for (const Case& c : cases) {
        const auto lines = h.run(c.line);
        const auto warnings = orv::test::linesOf(lines, "warning");
        if (c.warning == 0) {
            EXPECT_TRUE(warnings.empty())
                << c.line << ": " << (warnings.empty() ? "" : warnings[0]);
        } else {
            // Exactly one warning is expected even when two options are idle, as with ITER 5 T 3:
            // they share a single line.
            ASSERT_EQ(warnings.size(), 1u) << c.line;
            EXPECT_TRUE(hasNumbered(lines, "warning", kModule, c.warning)) << warnings[0];
        }
        // This covers the HADI row as well: with 2 variables it needs more than 7 cases, and the 3
        // in the file give no matrix but no error line either.
        EXPECT_TRUE(orv::test::linesOf(lines, "error").empty()) << c.line;
        EXPECT_EQ(orv::test::linesOf(lines, "matrix").empty(), !c.matrix) << c.line;
    }
    // The warning lists the options in the order of their last mention, so that the last one
    // named is the one that holds.
    const auto lines = h.run("PEARSON A B / PAIRWISE LISTWISE PAIRWISE");
    const auto warnings = orv::test::linesOf(lines, "warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("The options LISTWISE PAIRWISE contradict each other: the last "
                               "one given holds."),
              std::string::npos)
        << warnings[0];
}

// A wide file: its default list, when it holds more numeric variables than a command takes, is
// refused with how to choose (an arbitrary first part would be analysed otherwise); a list or a
// range chooses from it; and a default list within the limit is analysed whole. The frequency
// variable is not counted toward the limit.
TEST(ParseCommand, ADefaultListBeyondTheLimitIsRefusedWithHowToChoose) {
    // Builds a file of V1, V2 and so on with three cases. The columns the commands analyse vary
    // from case to case: V1 is 2, 4, 6, and V4097 is 4, 7, 3, the same as V2 because 4097 % 7 is
    // 2. V5, used as frequency, is 3, 2, 8, all positive.
    auto file = [](int variables) {
        std::string header, rows[3];
        for (int v = 1; v <= variables; ++v) {
            const char* comma = v > 1 ? "," : "";
            header.append(comma).append("V").append(std::to_string(v));
            for (int c = 0; c < 3; ++c)
                rows[c].append(comma).append(std::to_string((v * (c + 2)) % 7 + c));
        }
        return header + "\n" + rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\n";
    };
    // The file sizes follow this constant, but the texts 4097, 4096 and V4097 below are written
    // out, so they must be changed along with it.
    const int limit = orv::kernel::kMaxVariables;
    struct Case {
        const char* fault;
        int variables;
        const char* frequency;  // the frequency variable ("" for none)
        const char* line;
        const char* counted;  // the count the refusal names ("" when the command runs)
    };
    // In the second row the file has 4098 columns; taking away the frequency variable V5 leaves
    // 4097, still one too many, and the message must name 4097 rather than 4098.
    const Case cases[] = {
        {"a list past the limit cut to its first part", limit + 1, "", "PEARSON", "4097"},
        {"the frequency variable counted toward the limit", limit + 2, "V5", "PEARSON", "4097"},
        {"a range of a wide file taken for its default list", limit + 1, "", "PEARSON V2 TO V4",
         ""},
        {"a list naming the last column of a wide file refused as too long", limit + 1, "",
         "PEARSON V1 V4097", ""},
    };
    for (const Case& c : cases) {
        // A new harness for each case keeps the frequency variable set in one case from reaching
        // the next.
        ModuleHarness h;
        ASSERT_FALSE(h.use("wide.csv", file(c.variables)).empty()) << c.fault;
        if (*c.frequency) {
            ASSERT_TRUE(orv::kernel::setFrequencyVariable(c.frequency)) << c.fault;
        }
        const auto lines = h.run(c.line);
        if (*c.counted == 0) {
            EXPECT_FALSE(orv::test::linesOf(lines, "matrix").empty()) << c.fault;
            EXPECT_FALSE(hasNumbered(lines, "error", kModule, kModuleErrDefaultListTooLong))
                << c.fault;
            continue;
        }
        EXPECT_TRUE(orv::test::linesOf(lines, "matrix").empty()) << c.fault;
        const auto errors = orv::test::linesOf(lines, "error");
        ASSERT_EQ(errors.size(), 1u) << c.fault;
        EXPECT_TRUE(hasNumbered(lines, "error", kModule, kModuleErrDefaultListTooLong)) << c.fault;
        const std::string said = std::string("The file has ") + c.counted +
                                 " numeric variables, more than the 4096 one command takes";
        EXPECT_NE(errors[0].find(said), std::string::npos) << c.fault << ": " << errors[0];
        // The refusal must also show the range form, since that is how a user picks part of a wide
        // file.
        EXPECT_NE(errors[0].find("(A TO B)"), std::string::npos) << errors[0];
    }
}

// With text in both columns the default list comes out empty. The error is then one of the common
// catalogue, not of the module's own, which holds the other list errors tested above.
TEST(ParseCommand, NoNumericVariableGivesCommonError9) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("strings.csv", "S,T\na,b\nc,d\n").empty());
    EXPECT_TRUE(hasNumbered(h.run("PEARSON"), "error", kCommon, kCommonErrNoVariables));
}

}  // namespace
