// The SAVE command's forms as a user types them: `/ FULL` and `/ LONG` (or their abbreviations of
// two letters or more) reach the matrix file, any other word after the slash is refused naming
// it, and a plain SAVE keeps today's file.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/run_orv.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;
using orv::test::slurp;
using orv::test::TempFolder;

const std::string kUseIris = "USE " + std::string(ORV_EXAMPLES_DIR) + "/iris.csv";

TEST(SaveForms, EachFormWritesItsLayout) {
    struct Case {
        const char* fault;
        std::string option;
        std::string header;     // the file's first line
        std::string secondLine;
    } cases[] = {
        {"plain SAVE changed", "", "ROWTYPE_,VARNAME_,SEPALLEN,SEPALWID", "CORR,SEPALLEN,1,"},
        {"FULL not the square matrix", " / FULL", "ROWTYPE_,VARNAME_,SEPALLEN,SEPALWID",
         "N,,150,150"},
        {"LONG not one row per pair", " / long",
         "VAR1,VAR2,VALUE,N,PROB,MEAN1,STDDEV1,MEAN2,STDDEV2", "SEPALLEN,SEPALLEN,1,150,,"},
        {"two letters do not select FULL", " / FU", "ROWTYPE_,VARNAME_,SEPALLEN,SEPALWID",
         "N,,150,150"},
    };
    for (const Case& c : cases) {
        TempFolder folder("save");
        const std::string target = folder.path("m.csv");
        const auto run = runOrv({"-e", kUseIris, "-e", "SAVE " + target + c.option, "-e",
                                 "PEARSON SEPALLEN SEPALWID / PROB"});
        EXPECT_EQ(run.status, 0) << c.fault << run.out << run.err;
        const std::string text = slurp(target);
        const std::size_t end = text.find('\n');
        EXPECT_EQ(text.substr(0, end), c.header) << c.fault;
        EXPECT_EQ(text.compare(end + 1, c.secondLine.size(), c.secondLine), 0)
            << c.fault << "\n" << text;
    }
}

// A long file read later must say which probabilities it holds: the column is named for the
// adjustment (the one named last, as the command applies it).
TEST(SaveForms, TheLongProbabilityColumnNamesItsAdjustment) {
    struct Case {
        const char* options;
        const char* column;
    } cases[] = {
        {"PROB", "PROB"},
        {"BONFERRONI", "PROB_BONFERRONI"},
        {"DUNN_SIDAK", "PROB_DUNN_SIDAK"},
        {"HOLM", "PROB_HOLM"},
        {"FDR", "PROB_FDR"},
        {"HOLM FDR", "PROB_FDR"},
    };
    for (const Case& c : cases) {
        TempFolder folder("save");
        const std::string target = folder.path("m.csv");
        const auto run = runOrv({"-e", kUseIris, "-e", "SAVE " + target + " / LONG", "-e",
                                 std::string("PEARSON SEPALLEN SEPALWID PETALLEN / ") + c.options});
        const std::string text = slurp(target);
        EXPECT_EQ(text.substr(0, text.find('\n')),
                  std::string("VAR1,VAR2,VALUE,N,") + c.column + ",MEAN1,STDDEV1,MEAN2,STDDEV2")
            << c.options << "\n" << run.err;
    }
}

TEST(SaveForms, UnknownFormIsRefusedAndNoFileIsWritten) {
    TempFolder folder("save");
    const std::string target = folder.path("m.csv");
    const auto run = runOrv(
        {"-e", kUseIris, "-e", "SAVE " + target + " / WIDE", "-e", "PEARSON SEPALLEN SEPALWID"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.out + run.err, "/ DATA, / FULL or / LONG, not / WIDE"))
        << run.out << run.err;
    EXPECT_EQ(slurp(target), "") << "a refused SAVE wrote the file";
}

}  // namespace
