// Inside the plot folder only: the drawing code lives in its own shared
// library, libquadfx_plot.so, with cairo and what cairo needs, so that only
// `quadfx plot` loads them (plot_loader.cpp opens it on first use).
#ifndef QUADFX_PLOT_LIBRARY_H
#define QUADFX_PLOT_LIBRARY_H

#include "host/plot/plot.h"

namespace quadfx {

// The functions of plot.h as the library implements them.
struct PlotLibrary {
    std::string (*drawPath)(const PathPicture &picture, const std::string &file, PictureSize size);
    std::string (*drawEnvelope)(const EnvelopePicture &picture, const std::string &file, PictureSize size);
    std::string (*drawLevels)(const LevelsPicture &picture, const std::string &file, PictureSize size);
    std::string (*checkPictureFile)(const std::string &file);
};

// The library's file name (in the folder of libfxbridge.so) and its one
// exported symbol, a function returning its PlotLibrary.
constexpr const char *kPlotLibraryFile = "libquadfx_plot.so";
constexpr const char *kPlotLibraryEntry = "QuadfxPlotLibrary";
using PlotLibraryEntry = const PlotLibrary *(*)();

}  // namespace quadfx

#endif
