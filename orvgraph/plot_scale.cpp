// Axis ranges and nice tick steps (Heckbert 1990), tick labels, and value-to-pixel mapping.
#include "orvgraph/plot_scale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace orv::graphics {
namespace {

constexpr double kPadding = 0.05;           // of the data range, on each side
constexpr double kSingleValueSpread = 0.1;  // of the value, on each side, for a constant
constexpr int kMaxTicks = 50;               // a guard: nice steps give about targetTicks
constexpr double kScientificAbove = 1e7;
constexpr double kScientificBelow = 1e-4;  // steps below it

// Half the distance from a to b: finite for any two finite doubles.
double halfSpan(double a, double b) { return b / 2 - a / 2; }

// A label that rounds to zero reads "0", as the tick at zero itself does (never "-0.0").
std::string zeroAsZero(std::string text) {
    if (text.find_first_not_of("-0.") == std::string::npos) return "0";
    return text;
}

std::string scientificLabel(double value, double step) {
    const int digits = static_cast<int>(std::floor(std::log10(std::fabs(value)))) -
                       static_cast<int>(std::floor(std::log10(step)));
    const int precision = std::clamp(digits, 0, 15);
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::scientific, precision);
    std::string text(buffer, result.ptr);
    // 2.50e+07 reads better as 2.5e+07.
    const std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    if (mantissa.find('.') != std::string::npos) {
        while (mantissa.back() == '0') mantissa.pop_back();
        if (mantissa.back() == '.') mantissa.pop_back();
    }
    return mantissa + text.substr(e);
}

}  // namespace

double niceStep(double range, int targetTicks) {
    if (!(range > 0.0) || !std::isfinite(range) || targetTicks < 1) return 1.0;
    const double rough = range / targetTicks;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    const double fraction = rough / power;
    double nice = 10.0;
    if (fraction < 1.5)
        nice = 1.0;
    else if (fraction < 3.0)
        nice = 2.0;
    else if (fraction < 7.0)
        nice = 5.0;
    return nice * power;
}

AxisScale axisFor(double minimum, double maximum, int targetTicks) {
    AxisScale axis;
    if (minimum == maximum) {
        double spread = std::fabs(minimum) * kSingleValueSpread;
        if (!(spread > 0.0)) spread = 1.0;
        axis.low = minimum - spread;
        axis.high = maximum + spread;
    } else {
        const double pad = 2 * halfSpan(minimum, maximum) * kPadding;
        axis.low = minimum - pad;
        axis.high = maximum + pad;
    }
    // Data at the edge of the doubles keep a finite axis.
    if (!std::isfinite(axis.low)) axis.low = std::numeric_limits<double>::lowest();
    if (!std::isfinite(axis.high)) axis.high = std::numeric_limits<double>::max();
    const double span = axis.high - axis.low;
    if (!std::isfinite(span)) return axis;  // beyond the doubles: the frame alone
    axis.step = niceStep(span, targetTicks);
    const double first = std::ceil(axis.low / axis.step);
    const double last = std::floor(axis.high / axis.step);
    for (double k = first; k <= last && axis.ticks.size() < kMaxTicks; k += 1.0) {
        double tick = k * axis.step;
        if (std::fabs(tick) < axis.step * 1e-9) tick = 0.0;
        if (tick < axis.low || tick > axis.high) continue;
        axis.ticks.push_back(tick);
        axis.labels.push_back(tickLabel(tick, axis.step));
    }
    return axis;
}

std::string tickLabel(double value, double step) {
    if (value == 0.0 || !std::isfinite(value)) return "0";
    if (!(step > 0.0) || !std::isfinite(step)) step = std::fabs(value);
    const double magnitude = std::max(std::fabs(value), step);
    if (magnitude >= kScientificAbove || step < kScientificBelow)
        return zeroAsZero(scientificLabel(value, step));
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::fixed, decimals);
    return zeroAsZero(std::string(buffer, result.ptr));
}

double toPixel(const AxisScale& axis, double value, double pixelAtLow, double pixelAtHigh) {
    const double share = halfSpan(axis.low, value) / halfSpan(axis.low, axis.high);
    return pixelAtLow + share * (pixelAtHigh - pixelAtLow);
}

}  // namespace orv::graphics
