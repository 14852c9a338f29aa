// plot.h for the programs: each call goes to libquadfx_plot.so, opened on
// the first call, so that a run that draws nothing never loads cairo.
#include "host/module/module.h"
#include "host/plot/plot_library.h"

namespace quadfx {

namespace {

struct Loaded {
    const PlotLibrary *library = nullptr;
    std::string error;  // why there is none
};

const Loaded &Load() {
    static const Loaded loaded = [] {
        Loaded l;
        const OpenedModule opened = OpenModule(kPlotLibraryFile, kPlotLibraryEntry, "the plotting library");
        if (!opened.entry) {
            l.error = opened.error;
            return l;
        }
        l.library = reinterpret_cast<PlotLibraryEntry>(opened.entry)();
        if (!l.library) l.error = std::string("the plotting library ") + kPlotLibraryFile + " gave no functions";
        return l;
    }();
    return loaded;
}

}  // namespace

std::string DrawPath(const PathPicture &picture, const std::string &file, PictureSize size) {
    const Loaded &l = Load();
    return l.library ? l.library->drawPath(picture, file, size) : l.error;
}

std::string DrawEnvelope(const EnvelopePicture &picture, const std::string &file, PictureSize size) {
    const Loaded &l = Load();
    return l.library ? l.library->drawEnvelope(picture, file, size) : l.error;
}

std::string DrawLevels(const LevelsPicture &picture, const std::string &file, PictureSize size) {
    const Loaded &l = Load();
    return l.library ? l.library->drawLevels(picture, file, size) : l.error;
}

std::string CheckPictureFile(const std::string &file) {
    const Loaded &l = Load();
    return l.library ? l.library->checkPictureFile(file) : l.error;
}

}  // namespace quadfx
