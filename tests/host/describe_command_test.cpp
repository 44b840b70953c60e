// DESCRIBE as a user gives it: every variable by default, a list, one table per by-group,
// a SAMPLE selection, JSON rows, its errors, and its line in HELP. The iris figures are R's:
// d <- read.csv("examples/iris.csv"); mean(d$SEPALLEN) = 5.8433333, sd = 0.8280661;
// t <- d[51:60, ]; mean(t$SEPALLEN) = 6.1, sd(t$SEPALLEN) = 0.72724747430904757.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/run_orv.h"
#include "tests/host/terminal.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;

// Opens the 150 iris cases. It goes in as the first -e command of each run that needs data, so no
// case depends on a file left open by another.
const std::string kUseIris = "USE " + std::string(ORV_EXAMPLES_DIR) + "/iris.csv";

// Counts matches by searching again one character after the last match, so overlapping ones count
// too: "aa" is found twice in "aaa". The heading searched for below cannot overlap itself, so
// there the result is simply the number of tables.
int countOf(const std::string& text, const std::string& piece) {
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

TEST(DescribeCommand, DescribesTheVariablesOfTheCurrentGroupAndSample) {
    struct Case {
        const char* fault;
        std::vector<std::string> commands;
        std::vector<std::string> shown;
        int tables;
    };
    const Case cases[] = {
        {"not every variable by default",
         {"DESCRIBE"},
         {"SEPALLEN      numeric      150        0      5.8433      0.8281",
          "SPECIES       text         150        0", "Distinct"},
         1},
        {"a list not followed", {"DESCRIBE PETALLEN TO PETALWID"}, {"PETALLEN", "PETALWID"}, 1},
        {"by-groups not described one by one",
         {"BY SPECIES", "DESCRIBE SEPALLEN"},
         {"BY SPECIES = setosa", "BY SPECIES = versicolor", "BY SPECIES = virginica"},
         3},
        {"the sample ignored",
         {"DESCRIBE SEPALLEN / SAMPLE 51-60"},
         {"SEPALLEN      numeric       10        0      6.1000      0.7272"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<std::string> args = {"-e", kUseIris};
        for (const std::string& command : c.commands) args.insert(args.end(), {"-e", command});
        const auto run = runOrv(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        for (const std::string& piece : c.shown) EXPECT_TRUE(contains(run.out, piece)) << run.out;
        EXPECT_EQ(countOf(run.out, "Variables of the data file"), c.tables) << run.out;
    }
    // A sample holds for the one command: the next DESCRIBE sees all 150 cases again.
    const auto twice = runOrv(
        {"-e", kUseIris, "-e", "DESCRIBE SEPALLEN / SAMPLE 1-10", "-e", "DESCRIBE SEPALLEN"});
    EXPECT_TRUE(contains(twice.out, "numeric       10")) << twice.out;
    EXPECT_TRUE(contains(twice.out, "numeric      150")) << twice.out;
}

TEST(DescribeCommand, WritesItsTableAsJsonRows) {
    const auto run = runOrv({"--json", "-e", kUseIris, "-e", "DESCRIBE SEPALLEN SPECIES"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The piece runs from the heading row into the first data row, which fixes the column order
    // and puts SEPALLEN first. The mean is cut after 14 decimals, so its last digits are left
    // open.
    EXPECT_TRUE(contains(run.out,
                         "\"rows\":[[\"Variable\",\"Type\",\"Valid\",\"Missing\",\"Mean\","
                         "\"Std. dev.\",\"Minimum\",\"Maximum\",\"Distinct\"],"
                         "[\"SEPALLEN\",\"numeric\",150,0,5.84333333333333"))
        << run.out;
    // A text variable has no mean, deviation, minimum or maximum, so those four cells are null and
    // the row keeps its nine columns; the 3 is the number of species.
    EXPECT_TRUE(contains(run.out, "[\"SPECIES\",\"text\",150,0,null,null,null,null,3]")) << run.out;
}

TEST(DescribeCommand, RefusesWhatItCannotDescribe) {
    struct Case {
        const char* fault;
        std::vector<std::string> commands;
        const char* shown;
    };
    // Every case starts with iris open, so NEW has a file to close before DESCRIBE is refused.
    const Case cases[] = {
        {"no data file accepted", {"NEW", "DESCRIBE"}, "No data file is open"},
        {"an unknown variable accepted", {"DESCRIBE SEPALLENGTH"}, "Did you mean SEPALLEN?"},
        {"an option other than SAMPLE accepted", {"DESCRIBE / PAIRWISE"}, "Unexpected PAIRWISE"},
        {"a bad sample accepted", {"DESCRIBE / SAMPLE 0-5"}, "SAMPLE case range"},
        {"text after the sample accepted", {"DESCRIBE / SAMPLE 1-5 extra"}, "Unexpected extra"},
        {"a star accepted", {"DESCRIBE SEPALLEN * SEPALWID"}, "Unexpected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<std::string> args = {"-e", kUseIris};
        for (const std::string& command : c.commands) args.insert(args.end(), {"-e", command});
        const auto run = runOrv(args);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        // Both streams are joined, so this check accepts the message on either one.
        EXPECT_TRUE(contains(run.out + run.err, c.shown)) << run.out << run.err;
        // A refused DESCRIBE must not print even the heading of its table.
        EXPECT_FALSE(contains(run.out, "Variables of the data file")) << run.out;
    }
}

// Characters of a line of UTF-8 text (the arrow of a rename is one).
std::size_t charactersOf(const std::string& line) {
    std::size_t n = 0;
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// With a width set (as on a terminal of that width) the messages wrap at blanks and DESCRIBE's
// table goes into panels that each start with the names, or shortens its texts with "..." when
// that is enough; every line of the results and the errors then fits. The same run to a file
// without a width, and the JSON lines with one, keep their present form.
TEST(DescribeCommand, FitsTheWidthSetAndOnlyThen) {
    const std::string kSurvey = "USE tests/data/statfiles/survey.sav";
    const std::string kPandas = "USE tests/data/writers/pandas_index.csv";
    struct Case {
        const char* fault;
        int width;
        std::string use;
        std::vector<std::string> shown;     // in the results
        std::vector<std::string> notShown;  // nowhere in the results
    } cases[] = {
        {"a wide table not split into panels that each name the variables",
         60,
         kPandas,
         {"Variable      Header", "Variable      Mean", "household_income_a",
          "HOUSEHOLD_IN      2.2500"},
         {"..."}},
        // 180 characters unfitted; 40 too many, and the header and label columns can give 41.
        {"texts not shortened where that is enough to fit",
         140,
         kSurvey,
         {"Age in y...", "score_a...", "Coded", "Distinct"},
         {"Satisfaction with the service"}},
        {"a long message not wrapped at a blank",
         60,
         kPandas,
         {"Variables renamed from their headers: household_income_a →\n  HOUSEHOLD_IN,"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto run = runOrv({"--width", std::to_string(c.width), "--no-echo", "-e", c.use, "-e",
                                 "DESCRIBE", "-e", "PEARSON NO_SUCH_VARIABLE_AT_ALL"},
                                "", {}, orv::test::kSourceDir);
        for (const std::string& stream : {run.out, run.err})
            for (const std::string& line : linesOf(stream))
                EXPECT_LE(charactersOf(line), static_cast<std::size_t>(c.width)) << line;
        for (const std::string& piece : c.shown)
            EXPECT_TRUE(contains(run.out, piece)) << piece << run.out;
        for (const std::string& piece : c.notShown)
            EXPECT_FALSE(contains(run.out, piece)) << piece << run.out;
        EXPECT_TRUE(contains(run.err, "NO_SUCH_VARIABLE_AT_ALL")) << run.err;
        // JSON lines do not depend on the width.
        const auto json = runOrv(
            {"--json", "--width", std::to_string(c.width), "-e", c.use, "-e", "DESCRIBE"}, "", {},
            orv::test::kSourceDir);
        const auto plainJson = runOrv({"--json", "-e", c.use, "-e", "DESCRIBE"}, "", {},
                                      orv::test::kSourceDir);
        EXPECT_EQ(json.out, plainJson.out);
    }
    // Without a width, output to a file is the listing of 132 columns, as it was: one table.
    const auto listing = runOrv({"-e", kSurvey, "-e", "DESCRIBE"}, "", {}, orv::test::kSourceDir);
    EXPECT_EQ(countOf(listing.out, "Variable      "), 2) << "the main table and the value labels";
    EXPECT_TRUE(contains(listing.out, "Satisfaction with the service")) << listing.out;
    // A width the lines cannot have is refused.
    for (const char* width : {"39", "1001", "wide", ""}) {
        const auto refused = runOrv({"--width", width, "-e", "DESCRIBE"});
        EXPECT_EQ(refused.status, 2) << width;
        EXPECT_TRUE(contains(refused.err, "--width needs a number")) << refused.err;
    }
}

// At the prompt of a terminal 60 characters wide, without --width, the messages are fitted to
// it as they are to a width set.
TEST(DescribeCommand, TheTerminalsWidthFitsTheMessagesWithoutAWidthSet) {
    orv::test::Terminal terminal({}, 60);
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("USE " + orv::test::kSourceDir + "/tests/data/writers/pandas_index.csv\r");
    EXPECT_TRUE(terminal.expectDrawn(
        "Variables renamed from their headers: household_income_a \xE2\x86\x92\n"
        "  HOUSEHOLD_IN,"))
        << terminal.screen();
    ASSERT_TRUE(terminal.expect("orv> ")) << terminal.screen();
    terminal.type("QUIT\r");
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.screen();
}

TEST(DescribeCommand, IsListedAndExplainedByHelp) {
    // Both HELP runs go without USE, so the texts must be there with no data file open.
    const auto list = runOrv({"-e", "HELP"});
    EXPECT_TRUE(contains(list.out, "show what is in the data file")) << list.out;
    const auto topic = runOrv({"-e", "HELP DESCRIBE"});
    EXPECT_TRUE(contains(topic.out, "Syntax: DESCRIBE [vars] [/ SAMPLE selection]")) << topic.out;
}

}  // namespace
