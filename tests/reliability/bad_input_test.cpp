// Bad input never crashes the module or the data file and never costs the user the file that is
// open: every refused data file and every refused command names its fault with the exact
// message (catalogue and number, read from the JSON output), and afterwards the previous data
// file is still open and a command on it gives the right answer.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/data/data_file.h"
#include "kernel/messages/catalog.h"
#include "kernel/core/memory.h"
#include "kernel/matrix_file/matrix_file.h"
#include "module/module_messages.h"
#include "module/module_state.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/child_process.h"
#include "tests/support/module_harness.h"

namespace {

using namespace orv::test;
using orv::test::linesOf;
using orv::test::matrixValues;
using orv::test::ModuleHarness;

// The lines printed since `from` lines had been printed.
std::vector<std::string> linesSince(const ModuleHarness& h, std::size_t from) {
    const auto all = h.lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                    all.end());
}

std::string replaced(std::string text, const std::string& placeholder, const std::string& by) {
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), by);
    return text;
}

// `text` between two characters.
std::string framed(char before, std::string text, char after) {
    text.insert(text.begin(), before);
    text.push_back(after);
    return text;
}

std::string header(int variables) {
    std::string line;
    for (int v = 1; v <= variables; ++v) {
        line += v > 1 ? ",V" : "V";
        line += std::to_string(v);
    }
    return line + "\n";
}

// ---------------------------------------------------------------------------------------------
// Data files that USE refuses. "{p}" in the expected text stands for the file's path.
struct RefusedFile {
    const char* fault;
    std::string content;
    int number;
    const char* text;
};

std::vector<RefusedFile> refusedFiles() {
    return {
        {"empty file opened as a file of no variables", "", 201,
         "The data file {p} is empty: its first line must name the variables."},
        {"blank lines taken for a header", "\n\r\n\n", 201,
         "The data file {p} is empty: its first line must name the variables."},
        {"a lone byte-order mark taken for a header", "\xEF\xBB\xBF", 201,
         "The data file {p} is empty: its first line must name the variables."},
        {"long row cut to the header", "A,B\n1,2,3\n", 207,
         "{p}:2:3: the row has more fields than the 2 of the header line."},
        {"rows ending in a delimiter taken for row names, every value shifted", "A,B\n1,2,\n3,4,\n",
         207, "{p}:2:3: the row has more fields than the 2 of the header line."},
        {"a header one field short of some rows taken for row names", "A,B\n1,2,3\n4,5\n6,7,8\n",
         207, "{p}:2:3: the row has more fields than the 2 of the header line."},
        {"unterminated quote swallows the rest of the file", "A,B\n1,\"abc\n2,3\n", 209,
         "{p}:2:2: the quoted field that starts here has no closing quote."},
        {"unterminated quote in the header", "\"A,B\n1,2\n", 209,
         "{p}:1:1: the quoted field that starts here has no closing quote."},
        {"text after a closing quote glued to the field", "A,B\n1,\"x\"y\n", 211,
         "{p}:2:2: only the delimiter or the end of the line may follow a closing quote."},
        {"binary file read as text",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\0\0",
                     11),
         260, "{p}:1:1: byte 127 is not text: this is a binary file, not a text (CSV) file."},
        {"NUL byte inside a row", std::string("A,B\n1,\0\n", 8), 210,
         "{p}:2:2: byte 0 is not text; the data file must be a text (CSV) file."},
        {"a column beyond the most a file has accepted beyond the name buffer",
         header(orv::kernel::kMaxFileColumns + 1) + header(orv::kernel::kMaxFileColumns + 1), 202,
         "{p}:1:100001: the data file has more than 100000 variables."},
        {"the missing-value code read as data", "A,B\n1,-1e300\n", 212,
         "{p}:2:2: the value -1e300 is the missing-value code and cannot be data."},
    };
}

const char* const kStarNeedsBothSides =
    "A '*' needs variables on both sides: the row variables before it and the column variables "
    "after it.";

TEST(BadDataFile, IsRefusedWithItsExactMessageAndThePreviousFileStaysOpen) {
    for (const RefusedFile& c : refusedFiles()) {
        SCOPED_TRACE(c.fault);
        ModuleHarness h;
        const std::string good = h.use("good.csv", kGoodCsv);
        ASSERT_FALSE(good.empty());
        const std::string bad = h.path("bad.csv");
        writeFile(bad, c.content);
        const std::size_t before = h.lines().size();
        EXPECT_FALSE(orv::kernel::useDataFile(bad));
        const auto printed = linesSince(h, before);
        ASSERT_EQ(printed.size(), 1u) << joined(printed);
        EXPECT_TRUE(startsWith(
            printed[0], numberedPrefix("error", kCommon, c.number, replaced(c.text, "{p}", bad))))
            << printed[0];
        EXPECT_EQ(orv::kernel::dataFilePath(), good);
        EXPECT_TRUE(goodFileStillWorks(h));
    }
}

TEST(BadDataFile, AMissingFileOrAFolderIsRefusedWithTheReason) {
    struct Case {
        const char* fault;
        const char* name;
        bool makeFolder;
        const char* reason;
    };
    const Case cases[] = {
        {"missing file reported as empty", "missing.csv", false, "No such file or directory"},
        {"folder read as a file", "folder.csv", true, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModuleHarness h;
        const std::string good = h.use("good.csv", kGoodCsv);
        const std::string bad = h.path(c.name);
        if (c.makeFolder) std::filesystem::create_directory(bad);
        const std::size_t before = h.lines().size();
        EXPECT_FALSE(orv::kernel::useDataFile(bad));
        const auto printed = linesSince(h, before);
        ASSERT_EQ(printed.size(), 1u) << joined(printed);
        EXPECT_TRUE(startsWith(printed[0], numberedPrefix("error", kCommon, 200,
                                                          "Cannot read the data file " + bad +
                                                              " (" + c.reason + ").")))
            << printed[0];
        EXPECT_EQ(orv::kernel::dataFilePath(), good);
        EXPECT_TRUE(goodFileStillWorks(h));
    }
}

// An endless device must not be read to its end before anything is checked (USE /dev/zero
// would fill memory): the NUL bytes are refused as they arrive, error 210 at 1:1. Runs in a
// child whose address space is limited to 1 GB, so a regression costs the test memory, not
// the machine.
TEST(BadDataFile, AnEndlessDeviceIsRefusedAtItsFirstByte) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
#endif
    ModuleHarness h;
    ASSERT_FALSE(h.use("good.csv", kGoodCsv).empty());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit space {};
        space.rlim_cur = space.rlim_max = rlim_t{1} << 30;
        ::setrlimit(RLIMIT_AS, &space);
        ::alarm(60);
        const std::size_t before = h.lines().size();
        const bool opened = orv::kernel::useDataFile("/dev/zero");
        const auto printed = linesSince(h, before);
        const bool refused =
            !opened && printed.size() == 1 &&
            startsWith(printed[0], numberedPrefix("error", kCommon, 260,
                                                  "/dev/zero:1:1: byte 0 is not text: this is a "
                                                  "binary file, not a text (CSV) file."));
        if (!refused) std::fprintf(stderr, "%s\n", joined(printed).c_str());
        ::_exit(refused && goodFileStillWorks(h) ? 0 : 1);
    }
    const ChildEnd end = waitForChild(child, std::chrono::seconds(120));
    EXPECT_EQ(end.code(), 0) << end.describe() << "; see the child's message";
}

// ---------------------------------------------------------------------------------------------
// Odd cells: the data file reads a cell as a number only when it is a finite decimal number
// (kernel/csv_reader.h); anything else makes its column a string column, which the default list
// leaves out and which has no value in any case.
enum class Reading { Text, Number, Missing };

TEST(OddCell, IsReadAsTheDataFileDecidedAndTheCommandsAgree) {
    struct Case {
        const char* fault;
        const char* cell;
        Reading reading;
        double value;  // for Number
    };
    const Case cases[] = {
        {"1e999 read as infinity", "1e999", Reading::Text, 0},
        {"NumPy's nan not read as missing", "nan", Reading::Missing, 0},
        {"pandas' NaN not read as missing", "NaN", Reading::Missing, 0},
        {"inf read as a number", "inf", Reading::Text, 0},
        {"-inf read as a number", "-inf", Reading::Text, 0},
        {"hexadecimal read as a number", "0x10", Reading::Text, 0},
        {"decimal comma read as a number", "\"1,5\"", Reading::Text, 0},
        {"digit groups read as a number", "1 000", Reading::Text, 0},
        {"negative zero refused", "-0", Reading::Number, 0.0},
        {"underflow refused instead of zero", "1e-400", Reading::Number, 0.0},
        {"leading plus refused", "+6", Reading::Number, 6.0},
        {"exponent form refused", "6e0", Reading::Number, 6.0},
        {"a dot not taken as missing", ".", Reading::Missing, 0},
        {"NA not taken as missing", "NA", Reading::Missing, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModuleHarness h;
        const std::string csv = std::string("A,X\n1,2\n2,") + c.cell + "\n3,5\n4,7\n";
        ASSERT_FALSE(h.use("odd.csv", csv).empty());
        const auto byDefault = h.run("PEARSON");
        const auto named = h.run("PEARSON A X");
        if (c.reading == Reading::Text) {
            const auto matrices = linesOf(byDefault, "matrix");
            ASSERT_EQ(matrices.size(), 1u) << joined(byDefault);
            EXPECT_NE(matrices[0].find("\"rows\":[\"A\"]"), std::string::npos)
                << "the string column was analysed: " << matrices[0];
            ASSERT_EQ(named.size(), 1u) << joined(named);
            EXPECT_TRUE(startsWith(
                named[0],
                numberedPrefix("error", kModule, kModuleErrStringVariable,
                               "X is a string variable; the measures need numeric variables.")))
                << named[0];
            continue;
        }
        std::vector<double> a = {1, 2, 3, 4}, x = {2, c.value, 5, 7};
        if (c.reading == Reading::Missing) {
            a = {1, 3, 4};
            x = {2, 5, 7};
        }
        const double n = static_cast<double>(a.size());
        double ma = 0, mx = 0;
        for (std::size_t i = 0; i < a.size(); ++i) ma += a[i] / n, mx += x[i] / n;
        double sax = 0, saa = 0, sxx = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            sax += (a[i] - ma) * (x[i] - mx);
            saa += (a[i] - ma) * (a[i] - ma);
            sxx += (x[i] - mx) * (x[i] - mx);
        }
        const auto matrices = linesOf(named, "matrix");
        ASSERT_EQ(matrices.size(), 1u) << joined(named);
        const auto values = matrixValues(matrices[0]);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_NEAR(values[1][0], sax / std::sqrt(saa * sxx), 1e-12);
        // A missing cell leaves its case out, and the count says so.
        const std::string count =
            "Number of cases: " + std::to_string(a.size()) +
            (c.reading == Reading::Missing ? " (1 with a missing value left out)" : "");
        EXPECT_EQ(countStartingWith(named,
                                    numberedPrefix("message", kModule, kModuleMsgCaseCount, count)),
                  1u)
            << joined(named);
    }
}

// ---------------------------------------------------------------------------------------------
// Files that are odd but valid.
TEST(OddDataFile, HeaderOnlyOpensAsNoCasesAndTheCommandSaysSo) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("header.csv", "A,B\n").empty());
    const auto lines = h.run("PEARSON A B");
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_TRUE(startsWith(lines[0], numberedPrefix("error", kModule, kModuleErrNoCases,
                                                    "No cases to analyse in this group: every "
                                                    "case is outside the sample, has a zero "
                                                    "frequency or weight, or misses a value of a "
                                                    "selected variable.")))
        << lines[0];
    EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
    ASSERT_FALSE(h.use("good.csv", kGoodCsv).empty());
    EXPECT_TRUE(goodFileStillWorks(h));
}

TEST(OddDataFile, LinesOfSeveralMegabytesAreReadWhole) {
    struct Case {
        const char* fault;
        std::string cell;  // the third column of the second case
        bool textColumn;
    };
    const Case cases[] = {
        {"quoted text of 6 MB cut or lost", framed('"', std::string(6u << 20, 'x'), '"'), true},
        {"unquoted text of 6 MB cut or lost", std::string(6u << 20, 'y'), true},
        {"number of 4 million digits overflowing the reader", std::string(4u << 20, '7'), true},
        {"tiny number of 4 million digits misread", framed('.', std::string(4u << 20, '0'), '1'),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModuleHarness h;
        const std::string csv = "A,B,C\n1,2,0\n2,4," + c.cell + "\n3,5,0\n";
        ASSERT_FALSE(h.use("long.csv", csv).empty());
        EXPECT_EQ(orv::kernel::isStringVariable(3), c.textColumn);
        EXPECT_TRUE(goodFileStillWorks(h));
    }
}

TEST(OddDataFile, TheLongestLineOfTheFileIsKeptAsText) {
    ModuleHarness h;
    const std::string text(6u << 20, 'z');
    ASSERT_FALSE(h.use("long.csv", "A,B,ID\n1,2,a\n2,4," + text + "\n3,5,c\n").empty());
    ASSERT_TRUE(orv::kernel::isStringVariable(3));
    // The EM case label of a case is the first name-width characters of its ID.
    ASSERT_TRUE(orv::kernel::setIdVariable("ID"));
    h.notify(kNotifyIdChanged);
    const auto lines = h.run("PEARSON A B / EM");
    EXPECT_EQ(linesOf(lines, "matrix").size(), 1u) << joined(lines);
    EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
}

// A header of megabytes is cut to a name of 12 characters; the note of the rename must not
// make a message of megabytes: it shows the start of the header only.
TEST(BadDataFile, AHugeHeaderNameGivesAShortNote) {
    ModuleHarness h;
    const std::string bad = h.path("huge.csv");
    writeFile(bad, "A," + std::string(3u << 20, 'n') + "\n1,2\n");
    ASSERT_TRUE(orv::kernel::useDataFile(bad));
    EXPECT_EQ(orv::kernel::variableName(2), std::string(12, 'N'));
    const std::size_t before = h.lines().size();
    orv::kernel::printDataFileNotes();
    const auto printed = linesSince(h, before);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(startsWith(
        printed[0], numberedPrefix("message", kCommon, 270,
                                   "Variables renamed from their headers: " + std::string(40, 'n') +
                                       "... \u2192 " + std::string(12, 'N') + ".")))
        << printed[0].substr(0, 300);
    EXPECT_LT(printed[0].size(), 1024u) << "the note holds the whole header";
}

// A by-group whose cases all have frequency 0 has no case for the whole-group commands, whose
// arrays are sized by the case count: the group says so and the next group is computed.
TEST(OddDataFile, AByGroupOfZeroFrequenciesHasNoCasesAndTheNextGroupRuns) {
    const char* commands[] = {"TAU X Y",         "SPEARMAN X Y",       "GAMMA X Y",
                              "TETRACHORIC X Y", "PEARSON X Y / HADI", "PEARSON X Y / EM"};
    ModuleHarness h;
    std::string csv = "G,F,X,Y\n1,0,1,0\n1,0,0,1\n";
    for (int i = 0; i < 12; ++i)
        csv += "2,1," + std::to_string(i % 2) + "," + std::to_string((i / 2) % 2) + "\n";
    ASSERT_FALSE(h.use("zero.csv", csv).empty());
    ASSERT_TRUE(orv::kernel::setFrequencyVariable("F"));
    h.notify(kNotifyFrequencyChanged);
    ASSERT_TRUE(orv::kernel::setByVariables({"G"}));
    h.notify(kNotifyByChanged);
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const auto lines = h.run(command);
        const auto errors = linesOf(lines, "error");
        ASSERT_EQ(errors.size(), 1u) << joined(lines);
        EXPECT_TRUE(startsWith(errors[0], numberedPrefix("error", kModule, kModuleErrNoCases,
                                                         "No cases to analyse in this group: "
                                                         "every case is outside the sample, has "
                                                         "a zero frequency or weight, or misses "
                                                         "a value of a selected variable.")))
            << errors[0];
        EXPECT_EQ(linesOf(lines, "matrix").size(), 1u) << "the second group was not computed\n"
                                                       << joined(lines);
        EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
    }
}

// ---------------------------------------------------------------------------------------------
// Commands that the parser refuses. The file has numeric A and B and a string S.
TEST(BadCommand, IsRefusedWithItsExactMessageAndTheNextCommandRuns) {
    struct Case {
        const char* fault;
        const char* line;
        int catalog, number;
        const char* text;
    };
    const Case cases[] = {
        {"unknown variable skipped", "PEARSON A NOSUCH", kCommon, 215,
         "There is no variable NOSUCH in the data file."},
        {"variable number beyond the file", "PEARSON 1 9", kCommon, 303,
         "9 is not a variable number: the data file has 3 variables."},
        {"backward range read as empty", "PEARSON B TO A", kCommon, 305,
         "The range B TO A runs backwards: name the earlier variable first."},
        {"range without an end", "PEARSON A TO / PROB", kCommon, 306,
         "The range A TO has no last variable."},
        {"stray delimiter in the list", "PEARSON A = B", kCommon, 304,
         "= cannot stand in a variable list."},
        {"a string variable named in the list", "PEARSON A S", kModule, kModuleErrStringVariable,
         "S is a string variable; the measures need numeric variables."},
        {"star with an empty list before options", "PEARSON A B * / PROB", kModule,
         kModuleErrEmptyColumnList, kStarNeedsBothSides},
        {"star at the end of the line dropped", "PEARSON A B *", kModule, kModuleErrEmptyColumnList,
         kStarNeedsBothSides},
        {"star without row variables gives an empty matrix", "PEARSON * A", kModule,
         kModuleErrEmptyColumnList, kStarNeedsBothSides},
        {"non-numeric ITER read as a number", "PEARSON A B / EM ITER many", kModule,
         kModuleErrOptionPearson,
         "Unknown option MANY. PEARSON accepts PAIRWISE, LISTWISE, PROB, BONFERRONI (or BPROB), "
         "DUNN_SIDAK, HOLM, FDR, CI [level], HADI or EM (not both), with EM also NORMAL, T, ITER, "
         "CONVERGENCE, "
         "TOLERANCE and ML, PARTIAL var ... and SAMPLE."},
        {"ITER beyond the integer range wrapped", "PEARSON A B / EM ITER 99999999999", kModule,
         kModuleErrIterationRange,
         "ITER takes a whole number of passes from 1 to 2147483647, not 99999999999."},
        {"a fractional ITER taken for an option word", "PEARSON A B / EM ITER 2.5", kModule,
         kModuleErrIterationRange,
         "ITER takes a whole number of passes from 1 to 2147483647, not 2.5."},
        {"non-numeric CONVERGENCE read as a number", "COVARIANCE A B / EM CONVERGENCE fast",
         kModule, kModuleErrOptionMoments,
         "Unknown option FAST. SSCP and COVARIANCE accept PAIRWISE, LISTWISE, HADI or EM (not "
         "both), with EM also NORMAL, T, ITER, CONVERGENCE, TOLERANCE and ML, PARTIAL var ... and "
         "SAMPLE; PROB, "
         "BONFERRONI, DUNN_SIDAK, HOLM, FDR and CI are for PEARSON, SPEARMAN and TAU."},
        {"EM option accepted by a rank command", "SPEARMAN A B / ITER 5", kModule,
         kModuleErrOptionOther,
         "Unknown option ITER. This command accepts PAIRWISE, LISTWISE and SAMPLE; SPEARMAN also "
         "PROB, BONFERRONI, DUNN_SIDAK, HOLM, FDR and CI, TAU also PROB, BONFERRONI, DUNN_SIDAK, "
         "HOLM and FDR."},
        {"option word cut to the name width unsafely", "GAMMA A B / ABCDEFGHIJKLMNOPQRSTUVWXYZ",
         kModule, kModuleErrOptionOther,
         "Unknown option ABCDEFGHIJKL. This command accepts PAIRWISE, LISTWISE and SAMPLE; "
         "SPEARMAN also PROB, BONFERRONI, DUNN_SIDAK, HOLM, FDR and CI, TAU also PROB, "
         "BONFERRONI, DUNN_SIDAK, HOLM and FDR."},
        {"SAMPLE without a selection", "PEARSON A B / SAMPLE", kCommon, 220,
         "SAMPLE takes a case range (SAMPLE 1-100 or SAMPLE 1 TO 100), RANDOM k or FRACTION f."},
        {"non-numeric SAMPLE RANDOM", "PEARSON A B / SAMPLE RANDOM x", kCommon, 222,
         "SAMPLE RANDOM needs a whole number of cases above 0."},
        {"a SAMPLE RANDOM count beyond the int range called no number",
         "PEARSON A B / SAMPLE RANDOM 99999999999", kCommon, 225,
         "SAMPLE RANDOM must be a whole number from 1 to 2147483647, not 99999999999."},
        {"a SEED beyond the int range called no number",
         "PEARSON A B / SAMPLE RANDOM 2 SEED 18446744073709551615", kCommon, 225,
         "SEED must be a whole number from -2147483648 to 2147483647, not 18446744073709551615."},
        {"a case range beyond the int range called bad syntax",
         "PEARSON A B / SAMPLE 1-999999999999999", kCommon, 225,
         "A SAMPLE case number must be a whole number from 1 to 2147483647, not 999999999999999."},
        {"a first case beyond the int range called bad syntax",
         "PEARSON A B / SAMPLE 99999999999 TO 99999999999", kCommon, 225,
         "A SAMPLE case number must be a whole number from 1 to 2147483647, not 99999999999."},
        {"SAMPLE FRACTION above 1", "PEARSON A B / SAMPLE FRACTION 2", kCommon, 223,
         "SAMPLE FRACTION needs a number above 0 and at most 1."},
        {"backward SAMPLE range", "PEARSON A B / SAMPLE 5-2", kCommon, 221,
         "The SAMPLE case range must run from a first case of 1 or more to a later last case; "
         "the data file has 3 cases."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModuleHarness h;
        ASSERT_FALSE(h.use("good.csv", "A,B,S\n1,2,x\n2,4,y\n3,5,z\n").empty());
        const auto lines = h.run(c.line);
        const auto errors = linesOf(lines, "error");
        ASSERT_EQ(errors.size(), 1u) << joined(lines);
        EXPECT_TRUE(startsWith(errors[0], numberedPrefix("error", c.catalog, c.number, c.text)))
            << errors[0];
        EXPECT_TRUE(linesOf(lines, "matrix").empty()) << joined(lines);
        EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
        EXPECT_TRUE(goodFileStillWorks(h));
    }
}

// An option whose number is left out keeps its default: the run equals the run without it.
TEST(BadCommand, AMissingOptionNumberKeepsTheDefault) {
    struct Case {
        const char* fault;
        const char* line;
        const char* same;
    };
    const Case cases[] = {
        {"ITER without a number taken as 0 iterations", "PEARSON A B / EM ITER",
         "PEARSON A B / EM"},
        {"CONVERGENCE without a number taken as 0", "PEARSON A B / EM CONVERGENCE",
         "PEARSON A B / EM"},
        {"TOLERANCE without a number taken as 0", "COVARIANCE A B / HADI TOLERANCE",
         "COVARIANCE A B / HADI"},
        {"T without a number taken as 0 degrees of freedom", "PEARSON A B / EM T",
         "PEARSON A B / EM T 5"},
        {"out-of-range ITER applied", "PEARSON A B / EM ITER -3", "PEARSON A B / EM"},
        {"out-of-range CONVERGENCE applied", "PEARSON A B / EM CONVERGENCE 2", "PEARSON A B / EM"},
    };
    ModuleHarness h;
    std::string csv = "A,B\n";
    for (int i = 0; i < 40; ++i)
        csv += std::to_string(i % 7) + "," + (i % 5 == 0 ? "" : std::to_string((i * 3) % 11)) +
               "\n";
    ASSERT_FALSE(h.use("em.csv", csv).empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto lines = h.run(c.line);
        EXPECT_TRUE(linesOf(lines, "error").empty()) << joined(lines);
        EXPECT_FALSE(linesOf(lines, "matrix").empty()) << joined(lines);
        EXPECT_EQ(lines, h.run(c.same));
    }
}

// ---------------------------------------------------------------------------------------------
// The widest lists: 4,096 variables is the most a list holds (a file has many more columns).
TEST(WideList, TheMostVariablesOfAListRunAndOneMoreIsRefused) {
    static_assert(orv::kernel::kMaxVariables == 4096, "the command lines below name the limit");
    ModuleHarness h;
    constexpr int kColumns = orv::kernel::kMaxVariables;
    std::string csv = header(kColumns);
    for (int i = 0; i < 6; ++i) {
        for (int v = 1; v <= kColumns; ++v) {
            if (v > 1) csv += ',';
            csv += std::to_string((i * v + v * v) % 13);
        }
        csv += "\n";
    }
    ASSERT_FALSE(h.use("wide.csv", csv).empty());
    struct Case {
        const char* fault;
        const char* line;
        std::size_t rows;  // printed rows of the result; 0 for the refused list
    };
    const Case cases[] = {
        {"full list overflows the buffers", "PEARSON V1 TO V4096", 4096},
        {"default list stops short of the maximum", "COVARIANCE / PAIRWISE", 4096},
        {"full list of a rank command overflows", "SPEARMAN V1 TO V4096", 4096},
        {"full list with a star split overflows", "PEARSON V1 TO V4096 * V1 V4096", 4096},
        {"a variable past the list written into it", "PEARSON V1 TO V4096 V1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto lines = h.run(c.line);
        EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
        if (c.rows == 0) {
            const auto errors = linesOf(lines, "error");
            ASSERT_EQ(errors.size(), 1u) << joined(lines);
            EXPECT_TRUE(startsWith(
                errors[0], numberedPrefix("error", kCommon, 302,
                                          "The variable list has more than 4096 variables.")))
                << errors[0];
            continue;
        }
        EXPECT_TRUE(linesOf(lines, "error").empty()) << joined(lines);
        const auto matrices = linesOf(lines, "matrix");
        ASSERT_FALSE(matrices.empty()) << joined(lines);
        EXPECT_EQ(matrixValues(matrices[0]).size(), c.rows);
    }
}

std::vector<std::vector<std::string>> csvRows(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == ',')
                fields.emplace_back();
            else
                fields.back().push_back(c);
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

// One case of a reopened file: the text of a column (string columns) and the values.
struct ReadCase {
    std::function<std::string(int)> text;
    const std::vector<double>& values;
};

// Opens the saved file `target` as the data file and checks that it has `columns` columns,
// that every cell reads back as the file's text says (parsed here with strtod, the missing
// code for an empty cell, the text for string columns) and that no row is left over. `seen`
// gets every case read.
void expectOpensAsWritten(ModuleHarness& h, const std::string& target, std::size_t columns,
                          const std::function<void(const ReadCase&)>& seen = {}) {
    const auto rows = csvRows(target);
    ASSERT_GT(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), columns);
    ASSERT_TRUE(orv::kernel::useDataFile(target));
    h.notify(kNotifyDataFileOpened);
    const int file = 1;
    ASSERT_EQ(INQFNV_EX(&file), static_cast<int>(columns));
    ASSERT_EQ(GETBY_EX(&file), 1);
    std::vector<char> text(orv::kernel::kNameWidth * orv::kernel::kMaxDataColumns);
    std::vector<double> values(orv::kernel::kMaxDataColumns);
    const auto textOf = [&](int v) {
        std::string slot(text.data() + (v - 1) * orv::kernel::kNameWidth, orv::kernel::kNameWidth);
        return slot.substr(0, slot.find_last_not_of(' ') + 1);
    };
    for (std::size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(RORVC_EX(text.data(), values.data(), &file), 1) << "row " << r;
        ASSERT_EQ(INQEOF_EX(&file), 0) << "row " << r;
        ASSERT_EQ(rows[r].size(), columns) << "row " << r;
        for (int v = 1; v <= static_cast<int>(columns); ++v) {
            const std::string& field = rows[r][static_cast<std::size_t>(v - 1)];
            if (VARTYPE_EX(&v, &file) == kVariableString) {
                EXPECT_EQ(textOf(v), field) << "row " << r << " column " << v;
                continue;
            }
            const double expected = field.empty() ? orv::kernel::kMissingCode
                                                  : std::strtod(field.c_str(), nullptr);
            EXPECT_EQ(values[static_cast<std::size_t>(v - 1)], expected)
                << "row " << r << " column " << v;
        }
        if (seen) seen(ReadCase{textOf, values});
    }
    RORVC_EX(text.data(), values.data(), &file);
    EXPECT_EQ(INQEOF_EX(&file), 1) << "the file holds more rows than its text";
}

// A matrix saved from the widest list opens again: plain and full files hold 258 columns
// (ROWTYPE_, VARNAME_ and the 256 variables), and r(V1, V2) read back is the one the formula
// gives on the data.
TEST(WideList, SavedMatrixOfTwoHundredFiftySixVariablesOpensAgain) {
    constexpr int kVariables = 256, kCases = 8;
    const auto value = [](int i, int v) { return double(((i + 1) * (v + 2) + i * i * v) % 17); };
    std::string csv = header(kVariables);
    for (int i = 0; i < kCases; ++i) {
        for (int v = 1; v <= kVariables; ++v) {
            if (v > 1) csv += ',';
            csv += std::to_string(static_cast<int>(value(i, v)));
        }
        csv += "\n";
    }
    // r(V1, V2) by its definition, sum of products of deviations over the root of the sums of
    // squares.
    double m1 = 0, m2 = 0;
    for (int i = 0; i < kCases; ++i) m1 += value(i, 1) / kCases, m2 += value(i, 2) / kCases;
    double s12 = 0, s11 = 0, s22 = 0;
    for (int i = 0; i < kCases; ++i) {
        const double d1 = value(i, 1) - m1, d2 = value(i, 2) - m2;
        s12 += d1 * d2, s11 += d1 * d1, s22 += d2 * d2;
    }
    const double r12 = s12 / std::sqrt(s11 * s22);

    struct Case {
        const char* form;
        int saveForm;
        std::size_t columns;
    };
    const Case cases[] = {
        {"plain", kSaveFormLower, 258},
        {"FULL", kSaveFormFull, 258},
        {"LONG", kSaveFormLong, 8},  // VAR1, VAR2, VALUE, N, MEAN1, STDDEV1, MEAN2, STDDEV2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        ModuleHarness h;
        ASSERT_FALSE(h.use("wide.csv", csv).empty());
        const std::string target = h.path("m.csv");
        ASSERT_TRUE(orv::kernel::requestSave(target, false, c.saveForm));
        const auto lines = h.run("PEARSON V1 TO V256");
        ASSERT_TRUE(linesOf(lines, "error").empty()) << joined(lines);
        bool sawR12 = false;
        expectOpensAsWritten(h, target, c.columns, [&](const ReadCase& read) {
            // Plain and full: the CORR row of V2 holds r(V1, V2) in column 3 (V1); long: the
            // pair's row (in either order) holds it in VALUE.
            const bool pairRow = c.saveForm == kSaveFormLong
                                     ? (read.text(1) == "V1" && read.text(2) == "V2") ||
                                           (read.text(1) == "V2" && read.text(2) == "V1")
                                     : read.text(1) == "CORR" && read.text(2) == "V2";
            if (pairRow) {
                EXPECT_NEAR(read.values[2], r12, 1e-14);
                sawR12 = true;
            }
        });
        EXPECT_TRUE(sawR12);
    }
}

// Every form SAVE writes from the widest list opens again, with by-variables on top of the 256
// analysed ones (also when they are analysed, which writes them twice), and so does a file
// saved from such a file. Each step opens the file the step before saved.
TEST(WideList, EveryFileSavedFromTheWidestListOpensAgain) {
    constexpr int kVariables = 256, kCases = 300;
    // V1 and V2 are group codes (2 and 3 groups); the rest vary without ties.
    std::string csv = header(kVariables);
    for (int i = 0; i < kCases; ++i) {
        csv += std::to_string(i % 2);
        csv += ',';
        csv += std::to_string(i % 3);
        for (int v = 3; v <= kVariables; ++v) {
            csv += ',';
            csv += std::to_string(((i + 7) * (v * 37 + 11)) % 1009);
        }
        csv += '\n';
    }
    struct Step {
        std::vector<std::string> by;
        bool dataMode;
        int saveForm;
        const char* command;
        std::size_t columns;  // of the saved file
        // A matrix file's rows of means, deviations and counts form by-groups too small to run.
        bool everyGroupRuns = true;
    };
    struct Case {
        const char* fault;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"plain, by-variable analysed",
         {{{"V1"}, false, kSaveFormLower, "PEARSON V1 TO V256", 1 + 2 + 256}}},
        {"FULL, two by-variables analysed",
         {{{"V1", "V2"}, false, kSaveFormFull, "PEARSON V1 TO V256", 2 + 2 + 256}}},
        {"LONG, two by-variables analysed",
         {{{"V1", "V2"}, false, kSaveFormLong, "PEARSON V1 TO V256", 2 + 8}}},
        {"case records, no by-variable",
         {{{}, true, kSaveFormLower, "PEARSON V1 TO V256 / EM", 256}}},
        {"case records, by-variable analysed",
         {{{"V1"}, true, kSaveFormLower, "PEARSON V1 TO V256 / EM", 1 + 256}}},
        {"case records, by-variable not analysed",
         {{{"V1"}, true, kSaveFormLower, "PEARSON V2 TO V256 / EM", 1 + 255}}},
        // V1, V2, V1_2, V2_2, V3 ... V256; then V1, V2, ROWTYPE_, VARNAME_, V1_2 ... V256;
        // then ROWTYPE_, V1, ROWTYPE__2, VARNAME_, V1_2 ... V256.
        {"a file saved from a saved file",
         {{{"V1", "V2"}, true, kSaveFormLower, "PEARSON V1 TO V256 / EM", 2 + 256},
          {{"V1", "V2"}, false, kSaveFormFull, "PEARSON V1_2 TO V256", 2 + 2 + 256},
          {{"ROWTYPE_", "V1"}, false, kSaveFormLower, "PEARSON V1_2 TO V256", 2 + 2 + 256, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModuleHarness h;
        ASSERT_FALSE(h.use("wide.csv", csv).empty());
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const Step& step = c.steps[k];
            SCOPED_TRACE("step " + std::to_string(k + 1));
            ASSERT_TRUE(orv::kernel::setByVariables(step.by));
            h.notify(kNotifyByChanged);
            const std::string target = h.path("saved" + std::to_string(k) + ".csv");
            ASSERT_TRUE(orv::kernel::requestSave(target, step.dataMode, step.saveForm));
            const auto lines = h.run(step.command);
            if (step.everyGroupRuns) {
                ASSERT_TRUE(linesOf(lines, "error").empty()) << joined(lines);
            }
            ASSERT_FALSE(orv::kernel::savePending()) << joined(lines);
            expectOpensAsWritten(h, target, step.columns);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// SAVE targets that cannot work are refused when SAVE is given, and nothing is written.
TEST(BadSave, IsRefusedWithItsExactMessageAndNothingIsWritten) {
    struct Case {
        const char* fault;
        const char* target;  // relative to the test's folder; "{data}" is the open data file
        int number;
        const char* text;  // "{t}" the target as given
    };
    const Case cases[] = {
        {"missing folder created or ignored", "no/such/folder/out.csv", 241,
         "Cannot save to {t}: its folder does not exist."},
        {"a folder as target", "sub", 244, "Cannot save to {t}: it is a folder."},
        {"the open data file overwritten", "{data}", 243,
         "Cannot save to {t}: it is the open data file."},
        {"the open data file reached through another spelling", "./sub/../good.csv", 243,
         "Cannot save to {t}: it is the open data file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ModuleHarness h;
        const std::string data = h.use("good.csv", kGoodCsv);
        std::filesystem::create_directory(h.path("sub"));
        const std::string target = std::string(c.target) == "{data}" ? data : h.path(c.target);
        const auto entries = folderEntries(h.path(""));
        const std::size_t before = h.lines().size();
        EXPECT_FALSE(orv::kernel::requestSave(target, false));
        const auto printed = linesSince(h, before);
        ASSERT_EQ(printed.size(), 1u) << joined(printed);
        EXPECT_TRUE(startsWith(printed[0], numberedPrefix("error", kCommon, c.number,
                                                          replaced(c.text, "{t}", target))))
            << printed[0];
        EXPECT_FALSE(orv::kernel::savePending());
        EXPECT_TRUE(goodFileStillWorks(h));
        EXPECT_EQ(folderEntries(h.path("")), entries);
        EXPECT_EQ(slurp(data), kGoodCsv);
    }
}

// SAVE into a folder without write permission: 242, nothing written, the file still works.
// Returns what went wrong, or "" when all is as it should be.
std::string checkUnwritableFolder(ModuleHarness& h, const std::string& folder) {
    const std::string target = folder + "/out.csv";
    const std::size_t before = h.lines().size();
    if (orv::kernel::requestSave(target, false)) return "the SAVE was accepted";
    const auto printed = linesSince(h, before);
    const std::string expected = numberedPrefix(
        "error", kCommon, 242, "Cannot save to " + target + ": its folder is not writable.");
    if (printed.size() != 1 || !startsWith(printed[0], expected))
        return "printed:\n" + joined(printed);
    if (!std::filesystem::is_empty(folder)) return "a file was left in the folder";
    if (!goodFileStillWorks(h)) return "the data file no longer works";
    return "";
}

// Acts as another user for as long as it lives: the effective user and group of the whole
// process (every thread) change, and change back, since the real and saved ones stay root's.
class EffectiveUser {
public:
    EffectiveUser(uid_t user, gid_t group) {
        if (::setegid(group) != 0) return;
        if (::seteuid(user) != 0) {
            [[maybe_unused]] const int back = ::setegid(0);
            return;
        }
        active_ = true;
    }
    ~EffectiveUser() {
        if (!active_) return;
        if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();  // nothing after it is sound
    }
    EffectiveUser(const EffectiveUser&) = delete;
    EffectiveUser& operator=(const EffectiveUser&) = delete;
    bool active() const { return active_; }

private:
    bool active_ = false;
};

bool canWriteInto(const std::string& folder) {
    const std::string probe = folder + "/probe";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (!f) return false;
    std::fclose(f);
    std::remove(probe.c_str());
    return true;
}

TEST(BadSave, AnUnwritableFolderIsRefused) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("good.csv", kGoodCsv).empty());
    const std::string folder = h.path("locked");
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    if (!canWriteInto(folder)) {
        const std::string problem = checkUnwritableFolder(h, folder);
        ::chmod(folder.c_str(), 0755);
        EXPECT_EQ(problem, "");
        return;
    }
    // A privileged user writes anyway: the check runs as nobody, with the effective user and
    // group of this very process, not in a forked child. The USE above started the thread
    // pool's workers, and a child forked from a process with threads inherits every lock one of
    // them held at that moment (the allocator's among them) with no thread left to release it:
    // the child blocked for good now and then on a loaded machine. The catalogues the check
    // prints from are loaded first, while they can still be read: a clone below /root, or inside
    // a folder of mode 700, is closed to nobody.
    for (const int catalog : {0, kCommon, kModule})
        for (const auto space :
             {orv::kernel::MessageSpace::Error, orv::kernel::MessageSpace::Message})
            orv::kernel::catalogText(catalog, space, 0);
    std::string problem;
    {
        const EffectiveUser nobody(65534, 65534);
        if (!nobody.active() || canWriteInto(folder)) {
            ::chmod(folder.c_str(), 0755);
            GTEST_SKIP() << "no unprivileged user to test with";
        }
        problem = checkUnwritableFolder(h, folder);
    }
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(problem, "");
}

// A SAVE that was fine when given but whose target became the open data file: the command
// says why once, writes nothing, and the data file is untouched.
TEST(BadSave, ATargetThatBecameTheDataFileIsNotOverwritten) {
    ModuleHarness h;
    ASSERT_FALSE(h.use("good.csv", kGoodCsv).empty());
    const std::string target = h.path("target.csv");
    writeFile(target, kGoodCsv);
    ASSERT_TRUE(orv::kernel::requestSave(target, false));
    ASSERT_FALSE(h.use("target.csv", kGoodCsv).empty());
    const auto entries = folderEntries(h.path(""));
    const auto lines = h.run("PEARSON A B");
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_TRUE(startsWith(
        lines[0], numberedPrefix("error", kCommon, 243,
                                 "Cannot save to " + target + ": it is the open data file.")))
        << lines[0];
    EXPECT_EQ(slurp(target), kGoodCsv);
    EXPECT_EQ(folderEntries(h.path("")), entries);
    EXPECT_EQ(orv::kernel::bytesHeldBy(kModuleNumber), 0u);
    // A new SAVE elsewhere replaces the stuck one and the next command saves normally.
    const std::string other = h.path("other.csv");
    ASSERT_TRUE(orv::kernel::requestSave(other, false));
    const auto saved = h.run("PEARSON A B");
    EXPECT_TRUE(linesOf(saved, "error").empty()) << joined(saved);
    EXPECT_EQ(countStartingWith(saved, numberedPrefix("message", kModule, kModuleMsgMatrixSaved,
                                                      "The matrix was saved to " + other + ".")),
              1u)
        << joined(saved);
    EXPECT_NE(slurp(other).find("CORR,A"), std::string::npos) << slurp(other);
    EXPECT_EQ(slurp(target), kGoodCsv);
}

}  // namespace
