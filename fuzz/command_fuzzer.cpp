// libFuzzer target: any bytes as up to 8 command lines on a small open data file (see
// fuzz_drivers.h, CommandDriver).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_drivers.h"
#include "fuzz/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Kept for the whole run and never destroyed: the kernel's own statics may go first.
    static orv::fuzz::CommandDriver* driver = new orv::fuzz::CommandDriver(
        orv::fuzz::scratchFolder());
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!driver->run(input)) __builtin_trap();
    return 0;
}
