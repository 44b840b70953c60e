// The heading lines shared by the pictures.
#include "orvgraph/picture_style.h"

#include <algorithm>

namespace orv::graphics {
namespace {

constexpr double kLineGap = 6;    // between the baseline of a line and the top of the next
constexpr double kBoldEm = 0.68;  // an average bold character, in ems, generously

}  // namespace

std::vector<double> headingBaselines(const std::vector<HeadingLine>& lines, double& bottom) {
    std::vector<double> baselines;
    double y = kOuter;
    // With an empty list this stays the result: the top margin, and no baselines.
    bottom = kOuter;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // Only later lines can drop out; an empty first line still takes the height of its font.
        if (k > 0 && lines[k].text.empty()) {
            // The placeholder keeps one baseline per line, so drawHeading can index both lists
            // with the same k.
            baselines.push_back(bottom);
            continue;
        }
        // Fonts of 16 and 13 give baselines at 14 + 16 = 30 and 30 + 6 + 13 = 49.
        y += (k > 0 ? kLineGap : 0) + lines[k].font;
        baselines.push_back(y);
        bottom = y;
    }
    return baselines;
}

double headingWidth(const std::vector<HeadingLine>& lines) {
    double widest = 0;
    // size() counts bytes, so text with multi-byte UTF-8 characters is estimated wider than its
    // character count suggests.
    for (std::size_t k = 0; k < lines.size(); ++k)
        widest = std::max(widest, lines[k].indent + static_cast<double>(lines[k].text.size()) *
                                                        lines[k].font *
                                                        (k == 0 ? kBoldEm : kCharEm));
    return 2 * kOuter + widest;
}

void drawHeading(SvgWriter& svg, const std::vector<HeadingLine>& lines) {
    double bottom = 0;
    const std::vector<double> baselines = headingBaselines(lines, bottom);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // Must stay the same test as in headingBaselines, which reserved no room for these lines.
        if (k > 0 && lines[k].text.empty()) continue;
        std::vector<Attribute> attributes = {
            attribute("class", lines[k].cls), attribute("x", kOuter + lines[k].indent),
            attribute("y", baselines[k]), attribute("font-size", lines[k].font),
            attribute("fill", kInk)};
        if (k == 0) attributes.push_back(attribute("font-weight", "bold"));
        svg.textElement("text", attributes, lines[k].text);
    }
}

}  // namespace orv::graphics
