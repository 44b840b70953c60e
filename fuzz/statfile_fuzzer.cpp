// libFuzzer target: any bytes as an SPSS, Stata or SAS data file (see statfile_driver.h).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_folder.h"
#include "fuzz/statfile_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kept for the whole run and never destroyed: the kernel's own statics may go first.
    static orv::fuzz::ModuleSession* module = new orv::fuzz::ModuleSession;
    static const std::string folder = orv::fuzz::scratchFolder();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!orv::fuzz::checkStatFile(*module, folder, input)) __builtin_trap();
    return 0;
}
