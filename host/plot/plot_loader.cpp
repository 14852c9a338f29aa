// plot.h for the programs: each call goes to libquadfx_plot.so, opened on
// the first call, so that a run that draws nothing never loads cairo.
#include <dlfcn.h>

#include "api/host_bridge.h"
#include "host/plot/plot_library.h"

namespace quadfx {

namespace {

struct Loaded {
    const PlotLibrary *library = nullptr;
    std::string error;  // why there is none
};

// The library lies beside libfxbridge.so, in the build tree and installed
// alike; found from where that one was loaded (a run path alone would not
// serve a program whose dlopen a sanitizer wraps).
std::string LibraryPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&fxbridgeBind), &info) == 0 || !info.dli_fname) return kPlotLibraryFile;
    const std::string bridge = info.dli_fname;
    const size_t slash = bridge.rfind('/');
    return slash == std::string::npos ? kPlotLibraryFile : bridge.substr(0, slash + 1) + kPlotLibraryFile;
}

const Loaded &Load() {
    static const Loaded loaded = [] {
        Loaded l;
        void *handle = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            l.error = std::string("cannot load the plotting library: ") + (why ? why : kPlotLibraryFile);
            return l;
        }
        // Kept open for the life of the process.
        const auto entry = reinterpret_cast<PlotLibraryEntry>(dlsym(handle, kPlotLibraryEntry));
        l.library = entry ? entry() : nullptr;
        if (!l.library) l.error = std::string("the plotting library ") + kPlotLibraryFile + " has no " + kPlotLibraryEntry;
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
