// The width of a printed line: a terminal's own width, else COLUMNS, else 80; 132 for a listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kernel/core/settings.h"
#include "platform/kernel_services.h"

namespace {

// Standard output is not a terminal during the test (so the terminal's own width cannot get
// in the way), and the settings and COLUMNS are put back afterwards.
class LineWidth : public ::testing::Test {
protected:
    void SetUp() override {
        savedOut_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        if (const char* c = std::getenv("COLUMNS")) savedColumns_ = c;
    }
    void TearDown() override {
        ::dup2(savedOut_, STDOUT_FILENO);
        ::close(savedOut_);
        if (savedColumns_)
            ::setenv("COLUMNS", savedColumns_->c_str(), 1);
        else
            ::unsetenv("COLUMNS");
        orv::kernel::settings() = orv::kernel::Settings{};
    }
    int savedOut_ = -1;
    std::optional<std::string> savedColumns_;
};

TEST_F(LineWidth, ATerminalUsesItsWidthAndAListing132) {
    struct Case {
        const char* fault;
        int terminal;
        const char* columns;  // null: not set
        int expected;
    };
    const Case cases[] = {
        {"COLUMNS ignored on a terminal", 1, "120", 120},
        {"a terminal without a width not 80", 1, nullptr, 80},
        {"a malformed COLUMNS taken", 1, "12O", 80},
        {"a very narrow COLUMNS not held to 40", 1, "10", 40},
        {"an absurd COLUMNS taken", 1, "5000", 80},
        {"a listing took the terminal's width", 0, "120", 132},
    };
    for (const Case& c : cases) {
        orv::kernel::settings().terminal = c.terminal;
        if (c.columns)
            ::setenv("COLUMNS", c.columns, 1);
        else
            ::unsetenv("COLUMNS");
        EXPECT_EQ(INQLNW_EX(), c.expected) << c.fault;
    }
}

}  // namespace
