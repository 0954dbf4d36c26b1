// The SVG canvas of the plot (the PNG one is plot_png.cpp) and the writing of a plot to its
// file, SVG or PNG by the path's ending.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "base/error.h"
#include "report/output_file.h"
#include "report/plot.h"
#include "report/report.h"

namespace netjac::cli {

namespace {

// Writes a plot as SVG text and picks the format of the output file from the path's ending.
// svgPlot opens the document, lets drawPlot append elements through the canvas and closes it.
// writePlot has the whole content in memory before it calls writeFileAtomically, so a failed PNG
// drawing writes nothing. It takes every ending but .png as SVG, so refusing other endings rests
// on checkPlotPath.
std::string hex(Colour c) {
  char buffer[8];
  // Components must lie in 0 to 1 to give two digits each, which with '#' and the final null fill
  // the buffer. For example, 0.5 becomes 127.5, rounds to 128 and prints as 80.
  std::snprintf(buffer,
                sizeof buffer,
                "#%02x%02x%02x",
                static_cast<int>(std::lround(c.r * 255)),
                static_cast<int>(std::lround(c.g * 255)),
                static_cast<int>(std::lround(c.b * 255)));
  return buffer;
}

// Copies into a new string in one pass, so the ampersand of an entity just added is not escaped
// again.
std::string escaped(const std::string& s) {
  std::string r;
  for (char ch : s) {
    if (ch == '<')
      r += "&lt;";
    else if (ch == '>')
      r += "&gt;";
    else if (ch == '&')
      r += "&amp;";
    else if (ch == '\'')
      r += "&apos;";
    else
      r += ch;
  }
  return r;
}

class SvgCanvas : public Canvas {
 public:
  std::ostringstream out;
  void polyline(const std::vector<double>& xs,
                const std::vector<double>& ys,
                Colour c,
                double width,
                bool dashed) override {
    out << "<polyline fill='none' stroke='" << hex(c) << "' stroke-width='" << width << "'"
        << (dashed ? " stroke-dasharray='5,4'" : "") << " points='";
    // The length comes from xs alone, so ys must be at least as long. An empty line leaves an
    // empty points list, which draws nothing.
    for (size_t k = 0; k < xs.size(); ++k)
      out << format("%.2f", xs[k]) << "," << format("%.2f", ys[k]) << " ";
    out << "'/>\n";
  }
  void circle(double x, double y, double radius, Colour c) override {
    out << "<circle cx='" << format("%.2f", x) << "' cy='" << format("%.2f", y) << "' r='" << radius
        << "' fill='" << hex(c) << "' fill-opacity='0.7'/>\n";
  }
  void rectangle(double x, double y, double width, double height, Colour stroke) override {
    out << "<rect x='" << x << "' y='" << y << "' width='" << width << "' height='" << height
        << "' fill='none' stroke='" << hex(stroke) << "'/>\n";
  }
  void text(double x,
            double y,
            const std::string& text,
            Anchor anchor,
            double size,
            Colour c,
            bool bold,
            bool rotated) override {
    // Indexed by the numeric value of Anchor, so the words must follow the order of its
    // enumerators.
    const char* anchors[3] = {"start", "middle", "end"};
    out << "<text x='" << x << "' y='" << y << "' text-anchor='"
        << anchors[static_cast<int>(anchor)] << "' font-size='" << size << "' fill='" << hex(c)
        << "'" << (bold ? " font-weight='bold'" : "");
    // Naming the text's own position as the centre keeps the anchor in place while the text turns
    // to read upwards.
    if (rotated) out << " transform='rotate(-90 " << x << " " << y << ")'";
    out << ">" << escaped(text) << "</text>\n";
  }
};

// Only the tail of `s` is lowered, so `end` must be given in lower case: "Plot.SVG" matches
// ".svg".
bool endsWith(const std::string& s, const std::string& end) {
  // Without this the unsigned subtraction below would wrap for a path shorter than the ending.
  if (s.size() < end.size()) return false;
  std::string tail = s.substr(s.size() - end.size());
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char ch) {
    return static_cast<char>(std::tolower(ch));
  });
  return tail == end;
}

}  // namespace

std::string svgPlot(const PlotData& plot) {
  SvgCanvas canvas;
  canvas.out << "<svg xmlns='http://www.w3.org/2000/svg' width='" << kPlotWidth << "' height='"
             << kPlotHeight << "' font-family='sans-serif'>\n"
             << "<rect width='100%' height='100%' fill='white'/>\n";
  drawPlot(canvas, plot);
  canvas.out << "</svg>\n";
  return canvas.out.str();
}

void checkPlotPath(const std::string& path) {
  // An empty path is accepted here without an error.
  if (path.empty() || endsWith(path, ".svg")) return;
  if (endsWith(path, ".png")) {
    if (!pngSupported())
      throw UsageError("--plot " + path +
                       ": this netjac was built without cairo and writes only SVG plots; give a "
                       ".svg path");
    return;
  }
  throw UsageError("--plot " + path + ": give a path ending in .svg or .png");
}

void writePlot(const std::string& path, const PlotData& plot) {
  if (endsWith(path, ".png")) {
    std::string png;
    // Tested first because pngPlot returns false both without cairo and when drawing fails; this
    // keeps the two messages apart.
    if (!pngSupported()) throw CommandError(path + ": PNG plots need a netjac built with cairo");
    if (!pngPlot(plot, png)) throw CommandError(path + ": drawing the PNG failed");
    writeFileAtomically(path, png);
    return;
  }
  writeFileAtomically(path, svgPlot(plot));
}

}  // namespace netjac::cli
