// Shared helper of the moment tests: a result held to 1e-12 of the value expected.
#ifndef ORV_TESTS_MEASURES_MOMENTS_TEST_SUPPORT_H
#define ORV_TESTS_MEASURES_MOMENTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernel/core/constants.h"

namespace orv::test {

// |actual - expected| <= 1e-12 max(|expected|, 1), element by element; an expected MissingCode
// must be met exactly.
inline void expectClose(const std::vector<double>& actual, const std::vector<double>& expected,
                        const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        if (expected[k] == orv::kernel::kMissingCode) {
            EXPECT_EQ(actual[k], orv::kernel::kMissingCode) << what << " element " << k;
            continue;
        }
        EXPECT_NEAR(actual[k], expected[k], 1e-12 * std::max(std::fabs(expected[k]), 1.0))
            << what << " element " << k;
    }
}

}  // namespace orv::test

#endif  // ORV_TESTS_MEASURES_MOMENTS_TEST_SUPPORT_H
