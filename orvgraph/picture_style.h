// What every picture of the graphics library shares: the font, the ink, the margins and the
// heading lines above the drawing (a bold title, then lines of smaller text).
#ifndef ORV_GRAPHICS_PICTURE_STYLE_H
#define ORV_GRAPHICS_PICTURE_STYLE_H

#include <string>
#include <vector>

#include "orvgraph/svg_writer.h"

namespace orv::graphics {

// Sizes in pixels.
inline constexpr double kOuter = 14;  // the margin around the picture
inline constexpr double kTitleFont = 16;
inline constexpr double kSubtitleFont = 13;
inline constexpr double kTickFont = 10;
inline constexpr double kTitleCharWidth = 9.0;  // of kTitleFont, generously
inline constexpr double kCharEm = 0.62;         // an average character of the font, in ems
inline constexpr const char* kFontFamily = "DejaVu Sans, Arial, Helvetica, sans-serif";
inline constexpr const char* kInk = "#222222";
inline constexpr const char* kFrame = "#8a8a8a";

struct HeadingLine {
    const char* cls;  // the class of the <text>: "title", "subtitle", "caption"
    std::string text;
    double font;
    double indent = 0;  // from the left margin: room for a legend's sample mark
};

// The y of each line's baseline, from the top margin down; lines with no text take no room.
// `bottom` receives the baseline of the last line drawn.
std::vector<double> headingBaselines(const std::vector<HeadingLine>& lines, double& bottom);
// The width the lines need, margins included (estimated from their lengths).
double headingWidth(const std::vector<HeadingLine>& lines);
// Draws the lines (the first in bold) at the left margin.
void drawHeading(SvgWriter& svg, const std::vector<HeadingLine>& lines);

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_PICTURE_STYLE_H
