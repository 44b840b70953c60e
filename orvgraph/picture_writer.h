// Writing a finished picture where the GRAPH setting points, and reporting it: the message that
// names the file, or the error that says why it could not be written. A picture that cannot
// be written is not a failure of the analysis it shows: the caller keeps its pending error.
#ifndef ORV_GRAPHICS_PICTURE_WRITER_H
#define ORV_GRAPHICS_PICTURE_WRITER_H

#include <string>

#include "orvgraph/plot_file.h"

namespace orv::graphics {

// Writes the SVG document as the next picture of its kind; true when written.
bool writePicture(const std::string& document, PictureKind kind);

// The name of the open data file without its folder, for the pictures' headings.
std::string dataFileName();

// A note of the common catalogue (an integer insert, or none).
void printNote(int number);
void printNote(int number, long value);
void reportText(int number, const std::string& text);

}  // namespace orv::graphics

#endif  // ORV_GRAPHICS_PICTURE_WRITER_H
