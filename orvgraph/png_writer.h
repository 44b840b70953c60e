// PNG copies of the SVG pictures, for reports and mail: the document is rendered with librsvg
// onto a cairo image surface at its own size in pixels (scaled by `scale`) over white.
#ifndef ORV_GRAPHICS_PNG_WRITER_H
#define ORV_GRAPHICS_PNG_WRITER_H

#include <string>

namespace orv::graphics {

// The PNG file beside an SVG file: its name with .png for a final .svg (or .png added).
std::string pngPathFor(const std::string& svgPath);

// Renders the document and writes the PNG through a temporary file and a rename. On failure
// `error` says why and the target is untouched.
bool writePng(const std::string& document, const std::string& path, double scale,
              std::string& error);

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_PNG_WRITER_H
