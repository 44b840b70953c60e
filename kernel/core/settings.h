// The session's settings: print level, number format, terminal, JSON, graphics and the memory
// limit on module allocations.
#ifndef ORV_KERNEL_CORE_SETTINGS_H
#define ORV_KERNEL_CORE_SETTINGS_H

#include <cstddef>
#include <string>

namespace orv::kernel {

struct Settings {
    int printLevel = 2;  // NONE 0, SHORT 1, MEDIUM 2, LONG 3, EXTENDED 4
    int fieldWidth = 10;
    int decimals = 4;
    int terminal = -1;  // -1: ask isatty(stdout); 0 or 1 forced (tests)
    bool jsonOutput = false;
    int lineWidth = 0;                 // orv --width: text fitted to this many columns (0: not set)
    bool graphics = false;             // set by GRAPH
    std::string graphicsPath;          // file, or folder ending in '/'
    bool graphicsPng = false;          // GRAPH ... / PNG: a PNG copy beside each SVG picture
    std::size_t memoryLimitBytes = 0;  // 0: no limit on module allocations
};
Settings& settings();

}  // namespace orv::kernel

#endif  // ORV_KERNEL_CORE_SETTINGS_H
