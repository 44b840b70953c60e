// Runs the built orv program as a child process for the host tests: arguments, standard input,
// extra environment; returns the exit status and what it wrote.
#ifndef ORV_TESTS_HOST_RUN_ORV_H
#define ORV_TESTS_HOST_RUN_ORV_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace orv::test {

// Starts orv in a child process with its three standard streams tied to files in a temporary
// folder, waits for it up to a deadline, and reads the files back into a RunResult. TempFolder
// serves both this and the tests' own data, and the paths below come from macros that the build
// defines.
inline const std::string kOrv = std::string(ORV_BINARY_DIR) + "/orv";
// Goes up two levels, so /p/tests/data gives /p. A slash at the end of the macro would use up one
// of them.
inline const std::string kSourceDir =
    std::filesystem::path(ORV_TEST_DATA_DIR).parent_path().parent_path().string();

struct RunResult {
    int status = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag) {
        static int made = 0;
        // The process id keeps tests that run in parallel apart, and the counter separates the
        // folders of one process, as in orv_e2e_4711_2. A folder left by an earlier process with
        // the same id is removed first.
        path_ = std::filesystem::temp_directory_path() /
                ("orv_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++made));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name, const std::string& content) const {
        const auto at = path_ / name;
        std::filesystem::create_directories(at.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written
        // before the path is handed out.
        std::ofstream(at) << content;
        return at.string();
    }
    // Creates nothing. Without a name, the result is the folder with a slash at its end.
    std::string path(const std::string& name = {}) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The catalogues must be found even when the test runs outside ctest.
inline void ensureCatalogDir() {
    ::setenv("ORV_CATALOG_DIR", (kSourceDir + "/kernel/messages/catalogs").c_str(), 0);
}

// A limit set on the child before it starts orv: RLIMIT_AS, RLIMIT_FSIZE, RLIMIT_NOFILE.
struct ResourceLimit {
    int resource;
    rlim_t soft, hard;
};

inline RunResult runOrv(const std::vector<std::string>& args, const std::string& input = {},
                        const std::vector<std::pair<std::string, std::string>>& env = {},
                        const std::string& workingFolder = {},
                        const std::vector<ResourceLimit>& limits = {}) {
    // Must come before the fork so that the child inherits the variable.
    ensureCatalogDir();
    TempFolder io("io");
    const std::string inPath = io.file("stdin.txt", input);
    const std::string outPath = io.path("stdout.txt");
    const std::string errPath = io.path("stderr.txt");
    const pid_t child = ::fork();
    if (child == 0) {
        const int in = ::open(inPath.c_str(), O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit leaves without flushing the output buffers copied from the test process. Status
        // 126 means that a stream or the working folder could not be set up, and 127 that orv
        // could not be started.
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Overwrites existing values, so a test can replace even the catalogue folder set above.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) ::_exit(126);
        // The limits come after the streams are open, so a low RLIMIT_NOFILE cannot make those
        // opens fail.
        for (const ResourceLimit& l : limits) {
            const rlimit r{l.soft, l.hard};
            if (::setrlimit(l.resource, &r) != 0) ::_exit(125);  // status 125: not set
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kOrv.c_str()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(kOrv.c_str(), argv.data());
        ::_exit(127);
    }
    RunResult result;
    const ChildEnd end = waitForChild(child, kChildDeadline);
    result.status = end.code();
    // Must be read before returning, since io removes its folder then.
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    // A timeout is added to the error text, so a test that prints or checks err shows it.
    if (end.timedOut) result.err += "\n[test] orv: " + end.describe() + "\n";
    return result;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace orv::test

#endif  // ORV_TESTS_HOST_RUN_ORV_H
