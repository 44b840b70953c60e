// The example sessions that the README and the docs show, run as shown from a folder laid out
// like the project root: every command of them runs without an error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/host/run_orv.h"

namespace {

using orv::test::contains;
using orv::test::kSourceDir;
using orv::test::runOrv;
using orv::test::slurp;
using orv::test::TempFolder;

// The commands of the lines "orv> COMMAND" of a document, in order (indented or not).
std::vector<std::string> sessionCommands(const std::string& document) {
    std::ifstream in(kSourceDir + "/" + document);
    const std::regex prompt(R"(^\s*orv> (.*\S)\s*$)");
    std::vector<std::string> commands;
    std::smatch match;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, match, prompt)) commands.push_back(match[1]);
    return commands;
}

// A folder that looks like the project root right after the README's first command: every
// entry of the source folder, and an empty build folder of its own for what a session saves.
void layOutLikeTheProjectRoot(const TempFolder& root) {
    for (const auto& entry : std::filesystem::directory_iterator(kSourceDir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("build", 0) == 0) continue;
        std::filesystem::create_symlink(entry.path(), root.path(name));
    }
    std::filesystem::create_directory(root.path("build"));
}

TEST(DocumentedSessions, RunAsShownFromTheProjectRoot) {
    struct Case {
        const char* document;
        const char* savedFile;    // relative to the root; "" when the session saves nothing
        const char* savedHeader;  // its first line
    };
    const Case cases[] = {
        {"README.md", "build/cov.csv",
         "SPECIES,ROWTYPE_,VARNAME_,SEPALLEN,SEPALWID,PETALLEN,PETALWID"},
        {"docs/hadi.md", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        const std::vector<std::string> commands = sessionCommands(c.document);
        ASSERT_GE(commands.size(), 3u) << "no session found";
        TempFolder root("session");
        layOutLikeTheProjectRoot(root);
        std::string input;
        for (const std::string& command : commands) input += command + "\n";
        const orv::test::RunResult r = runOrv({}, input, {}, root.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(contains(r.out, "Error")) << r.out;
        EXPECT_EQ(r.err, "");
        for (const std::string& command : commands)
            EXPECT_TRUE(contains(r.out, "orv> " + command)) << command << " was not run";
        if (std::string(c.savedFile).empty()) continue;
        const std::string saved = slurp(root.path(c.savedFile));
        EXPECT_EQ(saved.substr(0, saved.find('\n')), c.savedHeader) << saved;
    }
}

}  // namespace
