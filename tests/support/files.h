// Small file helpers shared by the tests.
#ifndef ORV_TESTS_SUPPORT_FILES_H
#define ORV_TESTS_SUPPORT_FILES_H

#include <fstream>
#include <sstream>
#include <string>

namespace orv::test {

// The whole content of a file, byte for byte (empty when it cannot be read).
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_FILES_H
