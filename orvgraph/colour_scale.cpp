// Diverging and sequential colour scales as stops interpolated in sRGB, and the text colour
// that reads on a cell.
#include "orvgraph/colour_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orv::graphics {
namespace {

// R: cat(hcl.colors(11, "RdBu"))
const std::vector<Rgb> kDivergingStops = {
    {0x61, 0x13, 0x00}, {0xAB, 0x2C, 0x00}, {0xD5, 0x64, 0x4A}, {0xE7, 0x9E, 0x93},
    {0xF1, 0xD2, 0xCE}, {0xF9, 0xF9, 0xF9}, {0xD9, 0xE6, 0xEF}, {0x9B, 0xC4, 0xDD},
    {0x24, 0x9A, 0xC5}, {0x00, 0x6D, 0xA9}, {0x00, 0x35, 0x60}};
// R: cat(hcl.colors(9, "viridis"))
const std::vector<Rgb> kSequentialStops = {
    {0x4B, 0x00, 0x55}, {0x40, 0x31, 0x73}, {0x00, 0x58, 0x8B},
    {0x00, 0x7B, 0x97}, {0x00, 0x9B, 0x95}, {0x00, 0xB7, 0x85},
    {0x53, 0xCC, 0x67}, {0xB2, 0xDC, 0x3C}, {0xFD, 0xE3, 0x33}};

constexpr double kCorrelationLow = -1.0;
constexpr double kCorrelationHigh = 1.0;
// A range without width is widened by this share of its value on each side (1 around 0).
constexpr double kFlatRangeSpread = 0.1;
// WCAG 2.1: text is light where the fill's relative luminance is below this.
constexpr double kLightTextBelow = 0.3;

int mix(int a, int b, double share) { return static_cast<int>(std::lround(a + (b - a) * share)); }

// sRGB channel to linear light (IEC 61966-2-1).
double linearChannel(int channel) {
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

ColourScale divergingScale() { return {kDivergingStops, kCorrelationLow, kCorrelationHigh}; }

ColourScale sequentialScale(double low, double high) {
    if (!(high > low)) {
        double spread = std::fabs(low) * kFlatRangeSpread;
        if (!(spread > 0.0)) spread = 1.0;
        low -= spread;
        high += spread;
    }
    return {kSequentialStops, low, high};
}

Rgb colourOf(const ColourScale& scale, double value) {
    const std::size_t last = scale.stops.size() - 1;
    double position = (value - scale.low) / (scale.high - scale.low) * static_cast<double>(last);
    if (!(position > 0.0)) return scale.stops.front();  // below the range, or not a number
    if (position >= static_cast<double>(last)) return scale.stops.back();
    const std::size_t below = static_cast<std::size_t>(std::floor(position));
    const double share = position - static_cast<double>(below);
    const Rgb& a = scale.stops[below];
    const Rgb& b = scale.stops[below + 1];
    return {mix(a.red, b.red, share), mix(a.green, b.green, share), mix(a.blue, b.blue, share)};
}

std::string hexColour(Rgb colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", std::clamp(colour.red, 0, 255),
                  std::clamp(colour.green, 0, 255), std::clamp(colour.blue, 0, 255));
    return text;
}

bool needsLightText(Rgb fill) {
    const double luminance = 0.2126 * linearChannel(fill.red) + 0.7152 * linearChannel(fill.green) +
                             0.0722 * linearChannel(fill.blue);
    return luminance < kLightTextBelow;
}

}  // namespace orv::graphics
