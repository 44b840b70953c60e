// A test fixture for routines that print through the kernel: default settings, output captured
// as JSON lines, no pending error or interrupt, and the common catalogue the module reports in.
#ifndef ORV_TESTS_SUPPORT_JSON_OUTPUT_TEST_H
#define ORV_TESTS_SUPPORT_JSON_OUTPUT_TEST_H

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kernel/core/constants.h"
#include "kernel/core/error_state.h"
#include "kernel/core/interrupt.h"
#include "kernel/core/settings.h"
#include "kernel/output/output.h"
#include "module/module_state.h"

namespace orv::test {

class JsonOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        orv::kernel::settings() = orv::kernel::Settings{};
        orv::kernel::settings().jsonOutput = true;
        output_.str("");
        orv::kernel::setOutputStream(&output_);
        orv::kernel::clearPendingError();
        orv::kernel::scheduleInterrupt(0);
        gModule.commonCatalog = orv::kernel::kCommonCatalog;
    }
    void TearDown() override {
        orv::kernel::scheduleInterrupt(0);
        orv::kernel::clearPendingError();
        orv::kernel::setOutputStream(nullptr);
    }
    std::ostringstream output_;
};

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_JSON_OUTPUT_TEST_H
