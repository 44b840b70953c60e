// A private scratch folder for a fuzz run, removed when the process exits.
#ifndef ORV_FUZZ_FUZZ_FOLDER_H
#define ORV_FUZZ_FUZZ_FOLDER_H

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace orv::fuzz {

inline std::string& scratchFolderPath() {
    static std::string path;
    return path;
}

inline std::string scratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    scratchFolderPath() = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(scratchFolderPath(), ignored);
    });
    return pattern;
}

}  // namespace orv::fuzz

#endif  // ORV_FUZZ_FUZZ_FOLDER_H
