// libFuzzer target: any bytes as a CSV data file (see fuzz_drivers.h, checkCsv).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_drivers.h"
#include "fuzz/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kept for the whole run and never destroyed: the kernel's own statics may go first.
    static orv::fuzz::ModuleSession* module = new orv::fuzz::ModuleSession;
    static const std::string folder = orv::fuzz::scratchFolder();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!orv::fuzz::checkCsv(*module, folder, input)) __builtin_trap();
    return 0;
}
