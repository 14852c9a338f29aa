// Libraries the quadfx program opens only for the commands that need them
// (the drawing, the headphone renderer), so that every other run starts
// without loading them and what they link.
#ifndef QUADFX_HOST_MODULE_H
#define QUADFX_HOST_MODULE_H

#include <string>

namespace quadfx {

// What opening one such library gave.
struct OpenedModule {
    void *entry = nullptr;  // the entry symbol's address; null on failure
    std::string error;      // on failure, one line saying why, naming `what`
};

// Opens `file` (a bare file name) from the folder libfxbridge.so was loaded
// from, the same in the build tree and installed, and looks up `entry`. The
// library stays loaded for the life of the process. `what` names it in the
// error: "the headphone renderer".
OpenedModule OpenModule(const char *file, const char *entry, const char *what);

}  // namespace quadfx

#endif
