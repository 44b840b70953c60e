// A data file named where a command file goes: recognised by its content, opened with USE,
// and the commands then come from the prompt (standard input); a command file runs as before.
#include "host/file_kind.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/run_orv.h"

namespace {

using orv::host::looksLikeDataFile;
using orv::test::contains;
using orv::test::runOrv;
using orv::test::TempFolder;

const std::vector<std::string> kWords = {"USE", "DESCRIBE", "PEARSON", "SET"};

TEST(FileKind, DataIsToldFromCommandsByTheFirstLines) {
    struct Case {
        const char* what;
        std::string content;
        bool data;
    };
    const Case cases[] = {
        {"a comma-separated table", "A,B\n1,2\n3,4\n", true},
        {"a tab-separated table with CRLF", "A\tB\tC\r\n1\t2\t3\r\n", true},
        {"a semicolon table with a byte-order mark", "\xEF\xBB\xBFX;Y\n1,5;2\n", true},
        {"quoted headers with commas inside", "\"a, b\",c\n1,2\n", true},
        {"a gzip stream", std::string("\x1f\x8b\x08\x00", 4), true},
        {"a binary file", std::string("$FL2\0\0\x01", 7), true},
        {"commands", "USE x.csv\nPEARSON A B\n", false},
        {"commands with a NUL byte (refused as commands)", std::string("SET\nPEARSON\0 X\n", 15),
         false},
        {"a command word in lower case with commas", "pearson a,b\nuse x,y\n", false},
        {"a comment first", "# A,B\n1,2\n", false},
        {"a blank first line", "\nA,B\n1,2\n", false},
        {"a header alone", "A,B\n", false},
        {"rows of unequal fields", "A,B\n1,2,3\n", false},
        {"an unknown command without delimiters", "FOO A B\nBAR C\n", false},
        {"an empty file", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looksLikeDataFile(c.content, kWords), c.data) << c.what;
}

TEST(FileKind, OrvOpensADataFileItIsGivenAndReadsTheCommandsThatFollow) {
    TempFolder folder("file_kind");
    const std::string data = folder.file("scores.csv", "A,B\n1,2\n2,4.5\n3,5\n4,9\n");
    const std::string script = folder.file("job.cmd", "PEARSON A B\n");

    // Alone: the commands come from standard input.
    auto run = runOrv({data}, "PEARSON A B\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, data + " holds data, not commands")) << run.err;
    EXPECT_TRUE(contains(run.out, "Data file " + data + " is open: 2 variables.")) << run.out;
    EXPECT_TRUE(contains(run.out, "Number of cases: 4")) << run.out;
    EXPECT_FALSE(contains(run.err, "Unknown command")) << run.err;

    // Followed by a command file: that file's commands run on it, standard input is not read.
    run = runOrv({data, script}, "DESCRIBE\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Number of cases: 4")) << run.out;
    EXPECT_FALSE(contains(run.out, "Variables of the data file")) << run.out;

    // A command file is still run as commands.
    const std::string commands = folder.file("commands.cmd", "USE " + data + "\nPEARSON A B\n");
    run = runOrv({commands});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "holds data")) << run.err;
    EXPECT_TRUE(contains(run.out, "Number of cases: 4")) << run.out;
}

TEST(FileKind, AnUnquotedTildeNamesTheHomeFolder) {
    TempFolder home("home");
    const std::string data = home.file("data.csv", "A,B\n1,2\n2,3\n3,5\n");
    const std::string homeFolder = std::filesystem::path(data).parent_path().string();
    const auto run = runOrv({"-e", "USE ~/data.csv", "-e", "USE \"~/data.csv\""}, "",
                            {{"HOME", homeFolder}});
    EXPECT_TRUE(contains(run.out, "Data file " + data + " is open")) << run.out;
    // Quoted, the path is taken as written: there is no folder called ~ here.
    EXPECT_TRUE(contains(run.err, "~/data.csv")) << run.err;
}

}  // namespace
