// The deliverables a plug-in module carries: the folder operators/ beside
// the module's own file (CLAP and VST3 bundles), each loaded once and
// described, for a module whose plug-in list is what it carries.
#ifndef QUADFX_PLUGINS_CORE_BUNDLE_H
#define QUADFX_PLUGINS_CORE_BUNDLE_H

#include <string>
#include <vector>

#include "plugins/core/core.h"

namespace quadfx::plugin {

struct BundledPlugin {
    std::string name;          // the deliverable's name
    const Operator *op = nullptr;
    PluginDescription about;
};

// The folder of the module holding address (any function of it), with a
// trailing '/'; "" when it cannot be told.
std::string ModuleFolder(const void *address);

// The deliverables in folder, sorted by name, loaded through SharedOperator.
// One that will not load is left out with a line on stderr.
std::vector<BundledPlugin> LoadBundle(const std::string &folder);

}  // namespace quadfx::plugin

#endif
