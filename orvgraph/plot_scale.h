// Axis ranges and tick marks of the quick plot: "nice" tick steps of 1, 2 or 5 times a power
// of ten (Heckbert, "Nice numbers for graph labels", Graphics Gems, 1990), and the mapping of
// data values onto pixels.
#ifndef ORV_GRAPHICS_PLOT_SCALE_H
#define ORV_GRAPHICS_PLOT_SCALE_H

#include <string>
#include <vector>

namespace orv::graphics {

struct AxisScale {
    double low = 0.0;                 // the value at the start of the axis
    double high = 1.0;                // the value at its end; high > low always
    std::vector<double> ticks;        // ascending, all within [low, high]
    double step = 0.0;                // the distance between ticks
    std::vector<std::string> labels;  // one per tick
};

// The nice step for a range that should show about `targetTicks` ticks.
double niceStep(double range, int targetTicks);

// The axis for data from minimum to maximum (finite, minimum <= maximum): the data range
// widened by 5% on each side (a single value gets a range around it), ticks at the multiples
// of the nice step that fall inside, and their labels.
AxisScale axisFor(double minimum, double maximum, int targetTicks = 4);

// A tick label: fixed notation with as many decimals as the step needs; scientific notation
// for ticks of 1e7 and more and for steps below 1e-4. A label that rounds to zero is "0".
std::string tickLabel(double value, double step);

// The pixel position of value on an axis running from pixelAtLow to pixelAtHigh (either may be
// the larger: vertical axes run upwards).
double toPixel(const AxisScale& axis, double value, double pixelAtLow, double pixelAtHigh);

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_PLOT_SCALE_H
