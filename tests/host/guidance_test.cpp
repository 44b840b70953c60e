// orv guiding a user: typed mistakes get the exact message that names them (and a hint) and run
// no analysis; results and diagnostics go to their own streams with the exit status a script
// can trust; a batch stops at the first error on request, and a failed USE never leaves the
// commands after it running on the file that was open before.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/run_orv.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;
using orv::test::TempFolder;

const std::string kIris = std::string(ORV_EXAMPLES_DIR) + "/iris.csv";
const std::string kUseIris = "USE " + kIris;
const std::string kPearsonAccepts =
    "PEARSON accepts PAIRWISE, LISTWISE, PROB, BONFERRONI (or BPROB), DUNN_SIDAK, HOLM, FDR, "
    "CI [level], HADI or EM (not both), with EM also NORMAL, T, ITER, CONVERGENCE, "
    "TOLERANCE and ML, PARTIAL var ... and SAMPLE.";

TEST(TypedMistakes, EachGetsItsExactMessageAndRunsNoAnalysis) {
    struct Case {
        const char* fault;
        std::string command;
        std::string diagnostics;  // standard error, exactly
    };
    const std::string where = "(in -e command 2, line 1)\n";
    const Case cases[] = {
        {"an option abbreviated by its first two letters only (PA) ran PAIRWISE",
         "PEARSON SEPALLEN SEPALWID / partial",
         "Error: PARTIAL needs the control variables after it: PARTIAL var ... (up to a '/' or "
         "the end of the command).\n" +
             where},
        {"a misspelt option was accepted", "PEARSON SEPALLEN SEPALWID / pairwse",
         "Error: Unknown option PAIRWSE. " + kPearsonAccepts + "\nDid you mean PAIRWISE?\n" +
             where},
        {"EMPTY ran EM", "PEARSON SEPALLEN SEPALWID / empty",
         "Error: Unknown option EMPTY. " + kPearsonAccepts + "\n" + where},
        {"BOGUS gave Bonferroni probabilities", "PEARSON SEPALLEN SEPALWID / bogus",
         "Error: Unknown option BOGUS. " + kPearsonAccepts + "\n" + where},
        {"a mistyped command word got no hint", "PEARSN SEPALLEN SEPALWID",
         "Error: Unknown command PEARSN. HELP lists the commands.\nDid you mean PEARSON?\n" +
             where},
        {"a forgotten slash named a variable only", "PEARSON SEPALLEN SEPALWID PAIRWISE",
         "Error: There is no variable PAIRWISE in the data file.\n"
         "Options follow a slash: PEARSON SEPALLEN SEPALWID / PAIRWISE\n" +
             where},
        {"a mistyped variable got no hint", "PEARSON SEPALEN SEPALWID",
         "Error: There is no variable SEPALEN in the data file.\nDid you mean SEPALLEN?\n" + where},
        {"an option of another command ran", "COVARIANCE SEPALLEN SEPALWID / PROB",
         "Error: Unknown option PROB. SSCP and COVARIANCE accept PAIRWISE, LISTWISE, HADI or EM "
         "(not both), with EM also NORMAL, T, ITER, CONVERGENCE, TOLERANCE and ML, PARTIAL var ... "
         "and SAMPLE; PROB, "
         "BONFERRONI, DUNN_SIDAK, HOLM, FDR and CI are for PEARSON, SPEARMAN and TAU.\n" +
             where},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto run = runOrv({"--no-echo", "-e", kUseIris, "-e", c.command});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.diagnostics);
        EXPECT_FALSE(contains(run.out, "correlation")) << "the analysis ran:\n" << run.out;
        EXPECT_FALSE(contains(run.out, "Covariances")) << "the analysis ran:\n" << run.out;
        EXPECT_FALSE(contains(run.out, "Error")) << "an error reached the results";
    }
}

// Where each kind of output goes, and what the exit status says. "" in `err` means standard
// error stays empty.
TEST(Streams, ResultsAndDiagnosticsAreApartAndTheStatusTellsTheTruth) {
    struct Case {
        const char* fault;
        std::vector<std::string> args;
        int status;
        std::string outHas;
        std::string errHas;  // "" : nothing at all on standard error
    };
    const std::vector<Case> cases = {
        {"a clean run wrote to standard error or failed",
         {"-e", kUseIris, "-e", "PEARSON SEPALLEN SEPALWID"},
         0,
         "-0.1176",
         ""},
        {"an error went to the results or left status 0",
         {"-e", kUseIris, "-e", "PEARSON NOSUCH"},
         1,
         "Data file",
         "Error: There is no variable"},
        // SEPALLEN twice: the correlation matrix is singular, so Bartlett's test cannot be
        // made; every matrix asked for is printed, so the run is a success with a warning.
        {"the untestable Bartlett's test failed the run",
         {"-e", kUseIris, "-e", "PEARSON SEPALLEN SEPALLEN / PROB"},
         0,
         "Probabilities of the correlations",
         "Warning: Bartlett's test is not computed"},
        {"a warning about options failed the run",
         {"-e", kUseIris, "-e", "PEARSON SEPALLEN SEPALWID / LISTWISE PAIRWISE"},
         0,
         "-0.1176",
         "Warning: The options LISTWISE PAIRWISE contradict each other: the last one given "
         "holds.\n(in -e command 2, line 1)\n"},
        {"the location of a failed command went to the results",
         {"-e", "PEARSON"},
         1,
         "",
         "(in -e command 1, line 1)"},
        {"--version failed or printed no version", {"--version"}, 0, "orv 0.1", ""},
        {"--help failed or hid --stop-on-error", {"--help"}, 0, "--stop-on-error", ""},
        {"a bad argument was not a usage error",
         {"--stop-on-eror"},
         2,
         "",
         "unknown option --stop-on-eror"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto run = runOrv(c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_TRUE(contains(run.out, c.outHas)) << run.out;
        if (c.errHas.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_TRUE(contains(run.err, c.errHas)) << run.err;
            EXPECT_FALSE(contains(run.out, c.errHas)) << "a diagnostic reached the results";
        }
    }
}

TEST(Streams, JsonKeepsOneStreamWithTheWarningType) {
    const auto run = runOrv({"--json", "-e", kUseIris, "-e", "PEARSON SEPALLEN SEPALLEN / PROB",
                             "-e", "PEARSON NOSUCH"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(run.out, "{\"type\":\"warning\",\"catalog\":6,\"number\":2,")) << run.out;
    EXPECT_TRUE(contains(run.out, "{\"type\":\"error\",\"catalog\":1,\"number\":215,")) << run.out;
}

// A script whose USE fails: without --stop-on-error the file that was open is closed, so that
// the SAVE and the analysis after it fail instead of writing results of the wrong file; with
// it the batch ends at the failed USE. Either way nothing is saved, and the status is 1.
TEST(Batches, AFailedUseNeverLetsTheScriptRunOnTheFileBefore) {
    struct Case {
        const char* fault;
        std::vector<std::string> flags;
        bool laterCommandsRun;
    };
    const Case cases[] = {
        {"a failed USE left the earlier file open", {}, true},
        {"--stop-on-error did not end the batch", {"--stop-on-error"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        TempFolder folder("batch");
        const std::string saved = folder.path("r2.csv");
        const std::string script = folder.file(
            "job.cmd", kUseIris + "\nPEARSON SEPALLEN SEPALWID\nUSE " + folder.path("survey2.csv") +
                           "\nSAVE " + saved + "\nPEARSON SEPALLEN SEPALWID\nHELP\n");
        std::vector<std::string> args = c.flags;
        args.push_back(script);
        const auto run = runOrv(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_FALSE(std::filesystem::exists(saved)) << "results of the wrong file were saved";
        // The first PEARSON ran on the file that was open then: one matrix, not two.
        std::size_t matrices = 0;
        for (std::size_t at = run.out.find("Pearson correlation"); at != std::string::npos;
             at = run.out.find("Pearson correlation", at + 1))
            ++matrices;
        EXPECT_EQ(matrices, 1u) << run.out;
        EXPECT_TRUE(contains(run.err, "job.cmd, line 3")) << run.err;
        EXPECT_EQ(contains(run.out, "Host commands"), c.laterCommandsRun) << run.out;
        if (c.laterCommandsRun) {
            EXPECT_TRUE(contains(run.err, "The data file " + kIris + " that was open is closed"))
                << run.err;
            EXPECT_TRUE(contains(run.err, "No data file is open")) << run.err;
            EXPECT_TRUE(contains(run.err, "job.cmd, line 5")) << run.err;
        } else {
            EXPECT_TRUE(contains(run.err, "Stopped at the first error (--stop-on-error)"))
                << run.err;
            EXPECT_FALSE(contains(run.err, "line 5")) << run.err;
        }
    }
}

// At the prompt a failed USE keeps the open file (the user sees the failure before going on);
// here standard input is not a terminal, so the prompt's rule is checked through -e being a
// batch and standard input lines being one too: both close.
TEST(Batches, PipedCommandsAreABatchToo) {
    const auto run = runOrv({}, kUseIris + "\nUSE /nonexistent/x.csv\nPEARSON SEPALLEN SEPALWID\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(contains(run.out, "Pearson correlation")) << run.out;
    EXPECT_TRUE(contains(run.err, "standard input, line 3")) << run.err;
}

// The case count says how many cases listwise deletion left out. The file has six cases, two
// with a missing value (frequencies 3 and 2); counted by hand.
TEST(CaseCounts, TheCountSaysHowManyCasesAMissingValueLeftOut) {
    TempFolder folder("counts");
    const std::string data = folder.file("m.csv",
                                         "A,B,F\n1,2,1\n2,,3\n3,5,1\n,1,2\n5,4,1\n6,7,1\n");
    struct Case {
        const char* fault;
        std::vector<std::string> commands;
        std::string shown;
    };
    const Case cases[] = {
        {"the left-out cases not counted",
         {"PEARSON A B"},
         "Number of cases: 4 (2 with a missing value left out)\n"},
        {"a left-out case not counted by its frequency",
         {"FREQUENCY F", "PEARSON A B"},
         "Number of cases: 4 (5 with a missing value left out)\n"},
        {"the rank measures not counted",
         {"SPEARMAN A B"},
         "Number of cases: 4 (2 with a missing value left out)\n"},
        {"a note when nothing was left out", {"PEARSON A B / SAMPLE 5-6"}, "Number of cases: 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        std::vector<std::string> args = {"--no-echo", "-e", "USE " + data};
        for (const std::string& command : c.commands) args.insert(args.end(), {"-e", command});
        const auto run = runOrv(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(contains(run.out, c.shown)) << run.out;
    }
}

// The options of USE and SAVE follow the rule of every option word.
TEST(TypedMistakes, HostOptionsFollowTheOptionWordRule) {
    TempFolder folder("hostoptions");
    struct Case {
        const char* fault;
        std::string command;
        bool accepted;
    };
    const Case cases[] = {
        {"an abbreviated USE option refused", kUseIris + " / DELIM COMMA", true},
        {"a lower-case USE option refused", kUseIris + " / decimal point", true},
        {"a misspelt USE option accepted", kUseIris + " / DELIMTER COMMA", false},
        {"an abbreviated SAVE option refused", "SAVE " + folder.path("a.csv") + " / FU", true},
        {"a misspelt SAVE option accepted", "SAVE " + folder.path("b.csv") + " / FLUL", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto run = runOrv({"--no-echo", "-e", c.command});
        EXPECT_EQ(run.status, c.accepted ? 0 : 1) << run.err;
    }
}

TEST(Batches, SaveNamesTheFileItWrote) {
    TempFolder folder("save");
    const std::string saved = folder.path("r1.csv");
    const auto run = runOrv(
        {"--no-echo", "-e", kUseIris, "-e", "SAVE " + saved, "-e", "PEARSON SEPALLEN SEPALWID"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "The matrix was saved to " + saved + ".\n")) << run.out;
    EXPECT_TRUE(std::filesystem::exists(saved));
}

}  // namespace
