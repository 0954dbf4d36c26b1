// The plot as a PNG image, drawn by cairo.
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <memory>

#include "report/plot.h"

namespace netjac::cli {

namespace {

// Draws a plot into an image held in memory and returns it as PNG bytes in a string. pngPlot
// creates the surface and its context, paints the ground and passes drawPlot a canvas that turns
// each drawing call into cairo calls on that borrowed context. Cairo records a failure in the
// context itself, so the drawing calls go unchecked and the status is read once, before encoding.
class CairoCanvas : public Canvas {
 public:
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {}
  void polyline(const std::vector<double>& xs,
                const std::vector<double>& ys,
                Colour c,
                double width,
                bool dashed) override {
    if (xs.empty()) return;
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    cairo_set_line_width(cr_, width);
    const double dashes[2] = {5, 4};
    // A count of 0 turns dashing off, so one call serves both kinds of line.
    cairo_set_dash(cr_, dashes, dashed ? 2 : 0, 0);
    cairo_move_to(cr_, xs[0], ys[0]);
    for (size_t k = 1; k < xs.size(); ++k) cairo_line_to(cr_, xs[k], ys[k]);
    cairo_stroke(cr_);
    // The dash pattern stays in the context, and would otherwise carry over to the next
    // rectangle's outline.
    cairo_set_dash(cr_, dashes, 0, 0);
  }
  void circle(double x, double y, double radius, Colour c) override {
    cairo_set_source_rgba(cr_, c.r, c.g, c.b, 0.7);
    // Text leaves a current point behind, which cairo_restore does not undo; without a new
    // sub-path the arc would be joined to it by a straight edge.
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, x, y, radius, 0, 6.283185307179586);
    cairo_fill(cr_);
  }
  void rectangle(double x, double y, double width, double height, Colour stroke) override {
    cairo_set_source_rgb(cr_, stroke.r, stroke.g, stroke.b);
    cairo_set_line_width(cr_, 1);
    // A stroke is centred on its path: with x = 10 the left edge covers 10 to 11, one whole pixel
    // column instead of two halves.
    cairo_rectangle(cr_, x + 0.5, y + 0.5, width, height);
    cairo_stroke(cr_);
  }
  void text(double x,
            double y,
            const std::string& text,
            Anchor anchor,
            double size,
            Colour c,
            bool bold,
            bool rotated) override {
    cairo_save(cr_);
    cairo_select_font_face(cr_,
                           "sans-serif",
                           CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, size);
    cairo_set_source_rgb(cr_, c.r, c.g, c.b);
    // Moving the origin to the anchor before rotating makes the text turn about (x, y), and lets
    // the shift below run along the baseline in either direction.
    cairo_translate(cr_, x, y);
    if (rotated) cairo_rotate(cr_, -1.5707963267948966);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    const double shift = anchor == Anchor::Start    ? 0.0
                         : anchor == Anchor::Middle ? e.x_advance / 2
                                                    : e.x_advance;
    cairo_move_to(cr_, -shift, 0);
    cairo_show_text(cr_, text.c_str());
    cairo_restore(cr_);
  }

 private:
  cairo_t* cr_;
};

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool pngSupported() { return true; }

bool pngPlot(const PlotData& plot, std::string& png) {
  // Declared outside the block because the surface and context must be destroyed before cairo's
  // static data is reset.
  bool ok = false;
  {
    const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(
            CAIRO_FORMAT_RGB24, static_cast<int>(kPlotWidth), static_cast<int>(kPlotHeight)),
        cairo_surface_destroy);
    const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                                cairo_destroy);
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    CairoCanvas canvas(cr.get());
    drawPlot(canvas, plot);
    cairo_surface_flush(surface.get());
    png.clear();
    // A failed context skips the encoding. The string is usable only on true, since a failed write
    // can leave part of an image in it.
    ok = cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS &&
         cairo_surface_write_to_png_stream(surface.get(), append, &png) == CAIRO_STATUS_SUCCESS;
  }
  // The font caches of cairo and fontconfig live for the process otherwise; a plot is drawn
  // once or twice per run, so they are released with it.
  cairo_debug_reset_static_data();
  FcFini();
  return ok;
}

}  // namespace netjac::cli
