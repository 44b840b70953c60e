// The correlation module as the host sees it: a shared library loaded with dlopen, its three
// entry points and the command table it hands over in the host record.
#ifndef ORV_HOST_MODULE_LIBRARY_H
#define ORV_HOST_MODULE_LIBRARY_H

#include <array>
#include <string>
#include <vector>

#include "kernel/core/constants.h"
#include "platform/kernel_services.h"

namespace orv::host {

struct ModuleCommand {
    std::string name;  // as registered (empty for an unused slot)
    bool enabled = false;
    int code = 0;  // the 1-based position in the table
};

// Where the module is looked for, in order: the --module option, the environment variable
// ORV_MODULE, libcorr.so beside the executable, libcorr.so in the install folder.
std::vector<std::string> moduleCandidates(const std::string& optionPath);

class ModuleLibrary {
public:
    ModuleLibrary() = default;
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;
    ~ModuleLibrary();

    // Loads the first candidate that exists (or the first one, to report why it fails),
    // resolves the entry points, calls InitEntry and reads the command table. Prints an error
    // and returns false on any failure.
    bool load(const std::vector<std::string>& candidates);

    const std::string& path() const { return path_; }
    const std::vector<ModuleCommand>& commands() const { return commands_; }
    // The code of the enabled command named `word` (ASCII case ignored), or 0.
    int findCommand(const std::string& word) const;

    // Runs a command (code > 0) or sends a notification (code <= 0) with the host's buffers.
    int call(int code);

    // Calls FreeEntry once; later calls do nothing.
    void release();

private:
    bool readCommandTable();

    void* handle_ = nullptr;
    std::string path_;
    InitEntryFunction init_ = nullptr;
    CorrFunction corr_ = nullptr;
    FreeEntryFunction free_ = nullptr;
    bool initialised_ = false;
    alignas(8) std::array<unsigned char, kHostRecordSize> hostRecord_{};
    std::vector<ModuleCommand> commands_;

    // The buffers the host owns and lends to every CORR call: the name buffer holds a case's
    // text of the widest file (1.3 MB), so both live on the heap.
    std::vector<char> nameBuffer_ = std::vector<char>(std::size_t{orv::kernel::kNameWidth} *
                                                      orv::kernel::kMaxDataColumns);
    std::vector<int> variableList_ = std::vector<int>(orv::kernel::kMaxVariables);
    const int unused_ = 0;
    const int host5_ = 1;  // the module checks that its fifth argument points to 1
    const int host6_ = 0;
    const int host7_ = 0;
    const int host8_ = 0;
};

}  // namespace orv::host

#endif  // ORV_HOST_MODULE_LIBRARY_H
