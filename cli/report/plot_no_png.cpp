// A command built without cairo writes SVG plots only.
#include "report/plot.h"

namespace netjac::cli {

bool pngSupported() { return false; }

bool pngPlot(const PlotData&, std::string&) { return false; }

}  // namespace netjac::cli
