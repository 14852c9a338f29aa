#include "host/module/module.h"

#include <dlfcn.h>

#include "api/host_bridge.h"

namespace quadfx {

namespace {

// Found from where libfxbridge.so was loaded (a run path alone would not
// serve a program whose dlopen a sanitizer wraps).
std::string BesideBridge(const char *file) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&fxbridgeBind), &info) == 0 || !info.dli_fname) return file;
    const std::string bridge = info.dli_fname;
    const size_t slash = bridge.rfind('/');
    return slash == std::string::npos ? std::string(file) : bridge.substr(0, slash + 1) + file;
}

}  // namespace

OpenedModule OpenModule(const char *file, const char *entry, const char *what) {
    OpenedModule opened;
    const std::string path = BesideBridge(file);
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        opened.error = std::string("cannot load ") + what + ": " + (why ? why : path.c_str());
        return opened;
    }
    opened.entry = dlsym(handle, entry);
    if (!opened.entry) opened.error = std::string("cannot load ") + what + ": " + path + " has no " + entry;
    return opened;
}

}  // namespace quadfx
