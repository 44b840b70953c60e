// DESCRIBE as a user gives it: every variable by default, a list, one table per by-group,
// a SAMPLE selection, JSON rows, its errors, and its line in HELP. The iris figures are R's:
// d <- read.csv("examples/iris.csv"); mean(d$SEPALLEN) = 5.8433333, sd = 0.8280661;
// t <- d[51:60, ]; mean(t$SEPALLEN) = 6.1, sd(t$SEPALLEN) = 0.72724747430904757.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/run_orv.h"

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
        // Names the failure the case guards against, not the expected behaviour; SCOPED_TRACE
        // prints it when a check in the case fails.
        const char* fault;
        std::vector<std::string> commands;
        std::vector<std::string> shown;
        // How often the table heading must appear: once for an ungrouped DESCRIBE, three times
        // under BY SPECIES, once per species.
        int tables;
    };
    const Case cases[] = {
        {"not every variable by default", {"DESCRIBE"},
         {"SEPALLEN      numeric      150        0      5.8433      0.8281",
          "SPECIES       text         150        0", "Distinct"},
         1},
        {"a list not followed", {"DESCRIBE PETALLEN TO PETALWID"},
         {"PETALLEN", "PETALWID"}, 1},
        {"by-groups not described one by one", {"BY SPECIES", "DESCRIBE SEPALLEN"},
         {"BY SPECIES = setosa", "BY SPECIES = versicolor", "BY SPECIES = virginica"}, 3},
        {"the sample ignored", {"DESCRIBE SEPALLEN / SAMPLE 51-60"},
         {"SEPALLEN      numeric       10        0      6.1000      0.7272"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<std::string> args = {"-e", kUseIris};
        // Every command gets its own -e after the USE, and all go into one run, so BY SPECIES is
        // still in force when DESCRIBE follows it.
        for (const std::string& command : c.commands) args.insert(args.end(), {"-e", command});
        const auto run = runOrv(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // The pieces include the column padding, so a change of column width or of the four
        // printed decimals fails here even when the figures are right.
        for (const std::string& piece : c.shown) EXPECT_TRUE(contains(run.out, piece)) << run.out;
        EXPECT_EQ(countOf(run.out, "Variables of the data file"), c.tables) << run.out;
    }
    // A sample holds for the one command: the next DESCRIBE sees all 150 cases again.
    const auto twice =
        runOrv({"-e", kUseIris, "-e", "DESCRIBE SEPALLEN / SAMPLE 1-10", "-e", "DESCRIBE SEPALLEN"});
    // Counts are right-aligned: seven spaces stand before 10 and six before 150, so neither piece
    // can match the row of the other DESCRIBE.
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

TEST(DescribeCommand, IsListedAndExplainedByHelp) {
    // Both HELP runs go without USE, so the texts must be there with no data file open.
    const auto list = runOrv({"-e", "HELP"});
    EXPECT_TRUE(contains(list.out, "show what is in the data file")) << list.out;
    const auto topic = runOrv({"-e", "HELP DESCRIBE"});
    EXPECT_TRUE(contains(topic.out, "Syntax: DESCRIBE [vars] [/ SAMPLE selection]")) << topic.out;
}

}  // namespace
