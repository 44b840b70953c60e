// Colour scales of the heatmaps: a diverging scale centred at 0 for correlations (-1 ... 1)
// and a sequential one for everything else, both colour-blind-safe. Each is a list of colour
// stops at equal steps, interpolated linearly in sRGB between neighbouring stops (the same
// rule SVG gradients follow, so a colour bar drawn as a gradient shows the cells' colours).
//   diverging:  R grDevices::hcl.colors(11, "RdBu"), red at -1, near-white at 0, blue at 1
//   sequential: R grDevices::hcl.colors(9, "viridis"), dark violet at the low end, yellow at
//               the high end
#ifndef ORV_GRAPHICS_COLOUR_SCALE_H
#define ORV_GRAPHICS_COLOUR_SCALE_H

#include <string>
#include <vector>

namespace orv::graphics {

struct Rgb {
    int red = 0, green = 0, blue = 0;  // 0 ... 255
};

struct ColourScale {
    std::vector<Rgb> stops;  // at equal steps from low to high
    double low = 0.0;
    double high = 1.0;  // high > low
};

// Correlations: -1 ... 1.
ColourScale divergingScale();
// Low ... high (high > low; a range without width is widened around its value).
ColourScale sequentialScale(double low, double high);

// The colour of a value: values outside the range take the colour of its nearer end.
Rgb colourOf(const ColourScale& scale, double value);
// "#rrggbb" in lower case.
std::string hexColour(Rgb colour);
// Dark text on light cells, light text on dark ones (relative luminance of sRGB, WCAG 2.1).
bool needsLightText(Rgb fill);

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_COLOUR_SCALE_H
