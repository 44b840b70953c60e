// The SAVE command's forms as a user types them: `/ FULL` and `/ LONG` (or their abbreviations of
// two letters or more) reach the matrix file, any other word after the slash is refused naming
// it, and a plain SAVE keeps today's file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        std::string header;  // the file's first line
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
        EXPECT_EQ(text.compare(end + 1, c.secondLine.size(), c.secondLine), 0) << c.fault << "\n"
                                                                               << text;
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
            << c.options << "\n"
            << run.err;
    }
}

// Every line of a file, without its line break.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The completed cases of SAVE ... / DATA carry the ID variable, so that each record can be
// matched to its case of the data file: text as text (quoted where CSV needs it), a number as a
// number, whole (a text longer than a case label, a number of 15 digits), each replicate of a
// case repeated by frequency with its ID, after the by-variables.
// A present value is the case's own, so the leading fields of each line are known from the
// fixture alone; an imputed one (empty Y of "bob", empty Z of "c,d") is left unchecked.
TEST(SaveForms, CompletedCasesKeepTheIdColumn) {
    const std::string data =
        "NAME,G,F,X,Y,Z,BIG\n"
        "ann,1,1,1,2,3,1\n"
        "bob,1,2,2,,5,2\n"
        "\"c,d\",1,1,3,5,,3\n"
        "dan,1,1,4,3,8,4\n"
        "eve,2,1,5,6,9,5\n"
        "fay,2,1,7,7,1,6\n"
        "participant-000123-b,2,1,1,4,2,123456789012345\n";
    struct Case {
        const char* fault;
        std::vector<std::string> commands;  // between USE and the SAVE
        std::string header;
        std::vector<std::string> leading;  // the start of each record, in order
    } cases[] = {
        {"a text ID lost, cut to a case label or not quoted",
         {"ID NAME"},
         "NAME,X,Y,Z",
         {"ann,1,2,3", "bob,2,", "\"c,d\",3,5,", "dan,4,3,8", "eve,5,6,9", "fay,7,7,1",
          "participant-000123-b,1,4,2"}},
        {"a numeric ID that is also analysed not kept apart",
         {"ID X"},
         "X,X_2,Y,Z",
         {"1,1,2,3", "2,2,", "3,3,5,", "4,4,3,8", "5,5,6,9", "7,7,7,1", "1,1,4,2"}},
        {"no ID: the layout changed",
         {},
         "X,Y,Z",
         {"1,2,3", "2,", "3,5,", "4,3,8", "5,6,9", "7,7,1", "1,4,2"}},
        {"a replicate lost its ID",
         {"ID NAME", "FREQUENCY F"},
         "NAME,X,Y,Z",
         {"ann,1,2,3", "bob,2,", "bob,2,", "\"c,d\",3,5,", "dan,4,3,8", "eve,5,6,9", "fay,7,7,1",
          "participant-000123-b,1,4,2"}},
        {"a long numeric ID rounded",
         {"ID BIG"},
         "BIG,X,Y,Z",
         {"1,1,2,3", "2,2,", "3,3,5,", "4,4,3,8", "5,5,6,9", "6,7,7,1", "123456789012345,1,4,2"}},
        {"the ID not after the by-variables",
         {"ID NAME", "BY G"},
         "G,NAME,X,Y,Z",
         {"1,ann,1,2,3", "1,bob,2,", "1,\"c,d\",3,5,", "1,dan,4,3,8", "2,eve,5,6,9", "2,fay,7,7,1",
          "2,participant-000123-b,1,4,2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TempFolder folder("saveid");
        const std::string input = folder.file("cases.csv", data);
        const std::string target = folder.path("completed.csv");
        std::vector<std::string> args = {"-e", "USE " + input};
        for (const std::string& command : c.commands) args.insert(args.end(), {"-e", command});
        args.insert(args.end(),
                    {"-e", "SAVE " + target + " / DATA", "-e", "COVARIANCE X Y Z / EM"});
        const auto run = runOrv(args);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const std::vector<std::string> lines = linesOf(slurp(target));
        ASSERT_EQ(lines.size(), c.leading.size() + 1) << run.out << run.err;
        EXPECT_EQ(lines[0], c.header);
        for (std::size_t k = 0; k < c.leading.size(); ++k)
            EXPECT_EQ(lines[k + 1].compare(0, c.leading[k].size(), c.leading[k]), 0)
                << lines[k + 1] << " does not start with " << c.leading[k];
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
