// A failure is never reported as success: results that cannot be written to standard output,
// a command file that is a folder or a device, and NUL bytes in commands all end with exit
// status 1 and a message on standard error, and nothing runs from what is not text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/run_orv.h"

namespace {

using orv::test::contains;
using orv::test::runOrv;
using orv::test::slurp;
using orv::test::TempFolder;

// orv with standard output on `outTarget` ("" = closed), standard error into a file.
orv::test::RunResult runWithOutput(const std::vector<std::string>& args,
                                   const std::string& outTarget) {
    orv::test::ensureCatalogDir();
    TempFolder io("out");
    const std::string errPath = io.path("stderr.txt");
    const pid_t child = ::fork();
    if (child == 0) {
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::close(err);
        if (outTarget.empty()) {
            ::close(1);
        } else {
            const int out = ::open(outTarget.c_str(), O_WRONLY);
            ::dup2(out, 1);
            ::close(out);
        }
        std::vector<char*> argv{const_cast<char*>(orv::test::kOrv.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(orv::test::kOrv.c_str(), argv.data());
        ::_exit(127);
    }
    orv::test::RunResult result;
    const orv::test::ChildEnd end = orv::test::waitForChild(child, orv::test::kChildDeadline);
    result.status = end.code();
    result.err = slurp(errPath);
    if (end.timedOut) result.err += "\n[test] orv: " + end.describe() + "\n";
    return result;
}

TEST(ExitStatus, ResultsThatCannotBeWrittenAreAFailure) {
    const std::string data = orv::test::kSourceDir + "/examples/iris.csv";
    struct Case {
        const char* fault;
        std::string target;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a full device reported as success", "/dev/full", {"-e", "USE " + data, "-e", "PEARSON"}},
        {"a closed standard output reported as success",
         "",
         {"-e", "USE " + data, "-e", "PEARSON"}},
        {"JSON into a closed standard output reported as success",
         "",
         {"--json", "-e", "USE " + data, "-e", "PEARSON"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto result = runWithOutput(c.args, c.target);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "Cannot write the results to standard output"))
            << result.err;
    }
    // The same run into a file is a success: the check is on the writes, not on the commands.
    TempFolder folder("ok");
    const std::string out = folder.file("out.txt", "");
    const auto fine = runWithOutput({"-e", "USE " + data, "-e", "PEARSON"}, out);
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_TRUE(contains(slurp(out), "Pearson correlation coefficients"));
}

TEST(ExitStatus, CommandsMustBeText) {
    TempFolder folder("cmd");
    std::filesystem::create_directories(folder.path("commands"));
    const std::string withNul = folder.file("nul.cmd",
                                            std::string("HELP\nPEARSON\0 X\nHELP\n", 20));
    struct Case {
        const char* fault;
        std::vector<std::string> args;
        std::string message;
        std::string input = {};  // standard input, empty unless given
    };
    const Case cases[] = {
        {"a folder as command file runs nothing and succeeds",
         {folder.path("commands")},
         "Cannot read the command file " + folder.path("commands") + " (Is a directory)."},
        {"/dev/zero read as one endless line",
         {"/dev/zero"},
         "Cannot read the command file /dev/zero (not a regular file or a pipe)."},
        {"a NUL byte in a command file read on",
         {withNul},
         withNul + ", line 2, holds a NUL byte: commands are text, and reading stops there."},
        {"a NUL byte in piped commands echoed and run",
         {},
         "standard input, line 2, holds a NUL byte: commands are text, and reading stops there.",
         std::string("HELP\nPEARSON\0 X\n", 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto result = runOrv(c.args, c.input);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "Error: " + c.message)) << result.err;
        EXPECT_FALSE(contains(result.out, "orv> PEARSON"))
            << "the line with the NUL byte was echoed";
    }
}

}  // namespace
