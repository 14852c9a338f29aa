// Finding and loading the deliverables beside a plug-in module.
#include "plugins/core/bundle.h"

#include <dlfcn.h>

#include <cstdio>

namespace quadfx::plugin {

// Asks the dynamic linker which file the address was loaded from and keeps everything up to the
// last slash: "/lib/clap/x.clap" gives "/lib/clap/", a bare "x.clap" gives "./".
std::string ModuleFolder(const void *address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return "";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::vector<BundledPlugin> LoadBundle(const std::string &folder) {
    std::vector<BundledPlugin> plugins;
    std::vector<std::string> names;
    try {
        // A folder that cannot be listed ends as an empty list and a line on stderr, so the
        // exception does not travel up into the host that called init.
        names = OperatorNames(folder);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "quadfx: %s\n", e.what());
    }
    for (const std::string &name : names) {
        std::string why;
        const Operator *op = SharedOperator(folder + name + ".so", &why);
        if (!op) {
            std::fprintf(stderr, "quadfx: %s cannot be loaded: %s\n", name.c_str(), why.c_str());
            continue;
        }
        plugins.push_back({name, op, DescribePlugin(*op)});
    }
    return plugins;
}

}  // namespace quadfx::plugin
