// Axis ranges, nice tick steps and tick labels of the quick plot.
#include "orvgraph/plot_scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using orv::graphics::axisFor;
using orv::graphics::AxisScale;
using orv::graphics::niceStep;
using orv::graphics::tickLabel;
using orv::graphics::toPixel;

TEST(NiceStep, IsOneTwoOrFiveTimesAPowerOfTen) {
    // A value on a cut-off takes the larger step: 12 / 4 = 3 gives 5 and 28 / 4 = 7 gives 10,
    // while 27.6 / 4 = 6.9 still gives 5. For 0.036 the quarter is 0.009, nine thousandths, which
    // rounds up to 0.01. A range that is zero, negative or infinite falls back to a step of 1.
    struct Case {
        const char* fault;
        double range;
        double expected;
    };
    // range / 4 rounded to 1, 2, 5 or 10 times its power of ten (cut-offs 1.5, 3 and 7).
    const Case cases[] = {
        {"unit step lost", 4.0, 1.0},
        {"rounded 1.4 up", 5.6, 1.0},
        {"rounded 1.5 down", 6.0, 2.0},
        {"rounded 2.9 to 5", 11.6, 2.0},
        {"rounded 3 down", 12.0, 5.0},
        {"rounded 6.9 up past 5", 27.6, 5.0},
        {"rounded 7 to 5", 28.0, 10.0},
        {"small ranges", 0.036, 0.01},
        {"large ranges", 3.6e9, 1e9},
        {"zero range gave no step", 0.0, 1.0},
        {"negative range gave a step", -5.0, 1.0},
        {"infinite range gave a step", INFINITY, 1.0},
    };
    // The tolerance grows with the expected step, so 0.01 and 1e9 are held to the same relative
    // accuracy.
    for (const Case& c : cases)
        EXPECT_NEAR(niceStep(c.range, 4), c.expected, c.expected * 1e-12) << c.fault;
}

// For 4.3 to 7.9 the padding is 0.18, so the axis runs from 4.12 to 8.08: the tick at 4 falls
// outside and 8 fits. A constant has no range to pad, yet its axis must still open up around it.
TEST(AxisFor, CoversTheDataWithTicksInside) {
    struct Case {
        const char* fault;
        double minimum, maximum;
        std::vector<double> ticks;
        std::vector<std::string> labels;
    };
    // Range padded by 5% of the data range on each side, ticks at multiples of the nice step.
    const Case cases[] = {
        {"iris sepal length", 4.3, 7.9, {5, 6, 7, 8}, {"5", "6", "7", "8"}},
        {"iris petal width",
         0.1,
         2.5,
         {0, 0.5, 1, 1.5, 2, 2.5},
         {"0", "0.5", "1.0", "1.5", "2.0", "2.5"}},
        {"negative data",
         -3,
         -1,
         {-3, -2.5, -2, -1.5, -1},
         {"-3.0", "-2.5", "-2.0", "-1.5", "-1.0"}},
        {"range across zero", -1, 1, {-1, -0.5, 0, 0.5, 1}, {"-1.0", "-0.5", "0", "0.5", "1.0"}},
        {"constant value", 5, 5, {4.6, 4.8, 5, 5.2, 5.4}, {"4.6", "4.8", "5.0", "5.2", "5.4"}},
        {"constant zero", 0, 0, {-1, -0.5, 0, 0.5, 1}, {"-1.0", "-0.5", "0", "0.5", "1.0"}},
        {"large values",
         2e7,
         6e7,
         {2e7, 3e7, 4e7, 5e7, 6e7},
         {"2e+07", "3e+07", "4e+07", "5e+07", "6e+07"}},
    };
    for (const Case& c : cases) {
        const AxisScale axis = axisFor(c.minimum, c.maximum, 4);
        EXPECT_LT(axis.low, c.minimum + 1e-12) << c.fault;
        EXPECT_GT(axis.high, c.maximum - 1e-12) << c.fault;
        // ASSERT, because the loop below indexes the axis's ticks by the expected count.
        ASSERT_EQ(axis.ticks.size(), c.ticks.size()) << c.fault;
        for (std::size_t k = 0; k < c.ticks.size(); ++k) {
            // Relative for ticks beyond 1 in size, absolute below that, so that a tick at 0 still
            // has some tolerance.
            EXPECT_NEAR(axis.ticks[k], c.ticks[k], 1e-9 * std::max(1.0, std::fabs(c.ticks[k])))
                << c.fault << " tick " << k;
            EXPECT_GE(axis.ticks[k], axis.low) << c.fault;
            EXPECT_LE(axis.ticks[k], axis.high) << c.fault;
        }
        EXPECT_EQ(axis.labels, c.labels) << c.fault;
    }
}

// From -big to big the plain difference already overflows to infinity; in the other two pairs,
// padding above big would.
TEST(AxisFor, StaysFiniteAtTheEdgeOfTheDoubles) {
    const double big = std::numeric_limits<double>::max();
    for (const auto& [minimum, maximum] :
         {std::pair{-big, big}, std::pair{big, big}, std::pair{0.0, big}}) {
        const AxisScale axis = axisFor(minimum, maximum, 4);
        EXPECT_TRUE(std::isfinite(axis.low) && std::isfinite(axis.high))
            << minimum << " " << maximum;
        // Strictly less, even for two equal values: an axis of no width would leave toPixel
        // nothing to divide by.
        EXPECT_LT(axis.low, axis.high);
        for (double x : {minimum, maximum}) {
            const double pixel = toPixel(axis, x, 0, 100);
            EXPECT_TRUE(std::isfinite(pixel));
            // Both data values must land within the 100 pixels, give or take rounding; scaling by
            // an overflowed width would break this even with finite ends.
            EXPECT_GE(pixel, -1e-9);
            EXPECT_LE(pixel, 100 + 1e-9);
        }
    }
}

TEST(TickLabel, ShowsAsManyDecimalsAsTheStepNeeds) {
    struct Case {
        const char* fault;
        double value, step;
        const char* expected;
    };
    // The step sets the decimals, not the value: 3 is "3" on a step of 1 and "3.0" on 0.5. The
    // product 0.1 * 3 is slightly more than 0.3 in binary, which must not show. Values tiny beside
    // the step count as zero and become a bare "0", with neither sign nor decimals.
    const Case cases[] = {
        {"decimals on a whole step", 3, 1, "3"},
        {"one decimal on a half step", 3, 0.5, "3.0"},
        {"two decimals on a hundredth step", 0.07, 0.01, "0.07"},
        {"binary rounding shown", 0.1 * 3, 0.1, "0.3"},
        {"negative zero", -1e-17, 0.1, "0"},
        {"zero with decimals", 0.0001, 0.1, "0"},
        {"tiny step not in exponent form", 0.000003, 0.000001, "3e-06"},
        {"large value not in exponent form", 25000000, 5000000, "2.5e+07"},
        {"fixed form lost below the limit", 950000, 50000, "950000"},
    };
    for (const Case& c : cases) EXPECT_EQ(tickLabel(c.value, c.step), c.expected) << c.fault;
}

TEST(ToPixel, MapsTheAxisEndsOntoThePixelEndsInEitherDirection) {
    // Only the two ends are set, as the mapping needs no ticks or labels.
    AxisScale axis;
    axis.low = 2;
    axis.high = 6;
    EXPECT_DOUBLE_EQ(toPixel(axis, 2, 0, 160), 0);
    EXPECT_DOUBLE_EQ(toPixel(axis, 6, 0, 160), 160);
    // 3 lies a quarter of the way from 2 to 6, and a quarter of 160 is 40.
    EXPECT_DOUBLE_EQ(toPixel(axis, 3, 0, 160), 40);
    // Vertical axes run upwards: the low end at the bottom pixel.
    EXPECT_DOUBLE_EQ(toPixel(axis, 2, 160, 0), 160);
    // 5 lies three quarters of the way up, so 120 of the 160 pixels are taken off the bottom,
    // leaving 40.
    EXPECT_DOUBLE_EQ(toPixel(axis, 5, 160, 0), 40);
}

}  // namespace
