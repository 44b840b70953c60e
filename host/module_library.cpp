// Loading the module, reading its command table from the host record and calling it.
#include "host/module_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/host_messages.h"
#include "kernel/command/command_lexer.h"
#include "kernel/output/output.h"

#ifndef ORV_MODULE_INSTALL_DIR
#define ORV_MODULE_INSTALL_DIR "/usr/local/lib"
#endif

namespace orv::host {
namespace {

constexpr const char* kModuleFileName = "libcorr.so";
// More entries than any module registers: a larger count means the record was not filled.
constexpr std::int32_t kMaxTableEntries = 4096;

// Follows the link to the running binary, so a start through a symbolic link still gives the real
// folder. On failure the result is empty and moduleCandidates leaves that entry out.
std::string executableFolder() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return exe.parent_path().string();
}

void printModuleError(int number, const std::string& text) {
    orv::kernel::MessageInserts inserts;
    inserts.text = text;
    orv::kernel::printError(orv::kernel::kCommonCatalog, number, inserts);
}

void printModuleError(int number, int value) {
    orv::kernel::MessageInserts inserts;
    inserts.integer = value;
    orv::kernel::printError(orv::kernel::kCommonCatalog, number, inserts);
}

}  // namespace

// A path from the option or a non-empty ORV_MODULE is the sole candidate, so a mistyped one fails
// to load and no other library quietly takes its place.
std::vector<std::string> moduleCandidates(const std::string& optionPath) {
    if (!optionPath.empty()) return {optionPath};
    if (const char* env = std::getenv("ORV_MODULE"); env && *env) return {env};
    std::vector<std::string> candidates;
    if (const std::string folder = executableFolder(); !folder.empty())
        candidates.push_back(folder + "/" + kModuleFileName);
    candidates.push_back(std::string(ORV_MODULE_INSTALL_DIR) + "/" + kModuleFileName);
    return candidates;
}

ModuleLibrary::~ModuleLibrary() { release(); }

bool ModuleLibrary::load(const std::vector<std::string>& candidates) {
    if (candidates.empty()) return false;
    // Stays the choice when no candidate exists, so that dlopen's reason names the first one.
    path_ = candidates.front();
    for (const std::string& candidate : candidates) {
        std::error_code error;
        if (std::filesystem::exists(candidate, error)) {
            path_ = candidate;
            break;
        }
    }
    // A path without a slash would make dlopen search the library path instead of the file.
    const std::string openPath = path_.find('/') == std::string::npos ? "./" + path_ : path_;
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a command;
    // RTLD_LOCAL keeps the module's symbols out of the lookups of libraries loaded later.
    handle_ = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* reason = dlerror();
        printModuleError(kErrModuleLoad, path_ + ": " + (reason ? reason : "unknown reason"));
        return false;
    }
    init_ = reinterpret_cast<InitEntryFunction>(dlsym(handle_, "InitEntry"));
    corr_ = reinterpret_cast<CorrFunction>(dlsym(handle_, "CORR"));
    free_ = reinterpret_cast<FreeEntryFunction>(dlsym(handle_, "FreeEntry"));
    if (!init_ || !corr_ || !free_) {
        printModuleError(kErrModuleEntryPoints, path_);
        return false;
    }
    // Fields that InitEntry leaves alone then read as null pointers and a count of 0, which
    // readCommandTable accepts as an empty table.
    hostRecord_.fill(0);
    int status = 0;
    init_(&status, hostRecord_.data());
    // Set before the status is checked, so release() calls FreeEntry even when InitEntry reported
    // a failure.
    initialised_ = true;
    if (status != 0) {
        printModuleError(kErrModuleInit, status);
        return false;
    }
    return readCommandTable();
}

// The record is raw bytes with fields at fixed offsets; memcpy reads them without alignment or
// aliasing trouble.
bool ModuleLibrary::readCommandTable() {
    const char* const* names = nullptr;
    const int* flags = nullptr;
    std::int32_t count = 0;
    std::memcpy(&names, hostRecord_.data() + kHostRecordNamesOffset, sizeof names);
    std::memcpy(&flags, hostRecord_.data() + kHostRecordFlagsOffset, sizeof flags);
    std::memcpy(&count, hostRecord_.data() + kHostRecordCountOffset, sizeof count);
    // Checked before the loop, which uses the count to index both arrays.
    if (count < 0 || count > kMaxTableEntries || (count > 0 && (!names || !flags))) {
        printModuleError(kErrModuleTable, count);
        return false;
    }
    commands_.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        ModuleCommand command;
        // A null name keeps its slot, since codes follow position: with names A, null, B and all
        // flags set, B has code 3 and slot 2 is disabled.
        command.name = names[i] ? names[i] : "";
        command.enabled = flags[i] != 0 && !command.name.empty();
        command.code = static_cast<int>(i) + 1;
        commands_.push_back(std::move(command));
    }
    return true;
}

// The first enabled match wins. Codes start at 1, so 0 can't be mistaken for a command.
int ModuleLibrary::findCommand(const std::string& word) const {
    const std::string wanted = orv::kernel::toUpperAscii(word);
    for (const ModuleCommand& command : commands_)
        if (command.enabled && orv::kernel::toUpperAscii(command.name) == wanted)
            return command.code;
    return 0;
}

int ModuleLibrary::call(int code) {
    // The function pointers outlive release(), so the flag is what stops calls after FreeEntry.
    if (!corr_ || !initialised_) return 0;
    return corr_(&code, &unused_, nameBuffer_.data(), variableList_.data(), &host5_, &host6_,
                 &host7_, &host8_);
}

void ModuleLibrary::release() {
    // The library stays mapped until the process ends: the kernel may still hold addresses of
    // its static data, and nothing is gained by unmapping it just before exit.
    if (initialised_ && free_) free_();
    // Makes the destructor's release() harmless after an explicit one.
    initialised_ = false;
}

}  // namespace orv::host
