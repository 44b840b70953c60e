// SVG to PNG with librsvg and cairo (Debian: librsvg2-dev).
#include "orvgraph/png_writer.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <string_view>

#include "orvgraph/plot_file.h"

namespace orv::graphics {
namespace {

// Turns an SVG document held in memory into a PNG file. The document is parsed, its size scaled
// and bounded, drawn on a white cairo surface, and encoded into a string. That string reaches the
// disk only in the last step, so an earlier failure returns false with `error` set and never
// touches the path.
constexpr std::string_view kSvgExtension = ".svg";
// A guard against a document that asks for an enormous surface.
constexpr double kLargestSide = 16384;

// Cairo may deliver the PNG in several pieces, so each is appended to the string passed as
// closure.
cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Owners of the library objects, released on every path.
struct HandleOwner {
    RsvgHandle* handle = nullptr;
    ~HandleOwner() {
        if (handle) g_object_unref(handle);
    }
};
struct SurfaceOwner {
    cairo_surface_t* surface = nullptr;
    cairo_t* cairo = nullptr;
    // The context goes first, as it draws on the surface; null members are skipped, so an early
    // return is fine.
    ~SurfaceOwner() {
        if (cairo) cairo_destroy(cairo);
        if (surface) cairo_surface_destroy(surface);
    }
};

}  // namespace

std::string pngPathFor(const std::string& svgPath) {
    // The strict comparison keeps a bare ".svg" from losing its whole name: it becomes ".svg.png",
    // while "a.svg" becomes "a.png".
    if (svgPath.size() > kSvgExtension.size() &&
        svgPath.compare(svgPath.size() - kSvgExtension.size(), kSvgExtension.size(),
                        kSvgExtension) == 0)
        return svgPath.substr(0, svgPath.size() - kSvgExtension.size()) + ".png";
    return svgPath + ".png";
}

bool writePng(const std::string& document, const std::string& path, double scale,
              std::string& error) {
    GError* failure = nullptr;
    HandleOwner h;
    h.handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(document.data()),
                                         document.size(), &failure);
    if (!h.handle) {
        error = failure ? failure->message : "the picture could not be read";
        if (failure) g_error_free(failure);
        return false;
    }
    gdouble width = 0, height = 0;
    // Checked before the conversion to int and the allocation below; a scaled side of exactly
    // 16384 still passes.
    if (!rsvg_handle_get_intrinsic_size_in_pixels(h.handle, &width, &height) || width <= 0 ||
        height <= 0 || width * scale > kLargestSide || height * scale > kLargestSide) {
        error = "the picture has no usable size";
        return false;
    }
    SurfaceOwner s;
    // Rounded up so that a fractional edge is not cut off: 100.3 at scale 2 is 200.6, giving 201
    // pixels.
    const int pixelsWide = static_cast<int>(std::ceil(width * scale));
    const int pixelsHigh = static_cast<int>(std::ceil(height * scale));
    s.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelsWide, pixelsHigh);
    s.cairo = cairo_create(s.surface);
    // A new ARGB32 surface is transparent, so white is painted before the picture.
    cairo_set_source_rgb(s.cairo, 1, 1, 1);
    cairo_paint(s.cairo);
    const RsvgRectangle viewport{0, 0, width * scale, height * scale};
    if (!rsvg_handle_render_document(h.handle, s.cairo, &viewport, &failure)) {
        error = failure ? failure->message : "the picture could not be drawn";
        if (failure) g_error_free(failure);
        return false;
    }
    cairo_surface_flush(s.surface);
    std::string png;
    if (cairo_surface_write_to_png_stream(s.surface, appendToString, &png) !=
        CAIRO_STATUS_SUCCESS) {
        error = "the PNG could not be encoded";
        return false;
    }
    return writeFileReplacing(path, png, error);
}

}  // namespace orv::graphics
