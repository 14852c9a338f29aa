// How every quadfx plug-in describes itself to a CLAP host: the one place
// that fills a clap_plugin_descriptor_t (operators, monitors, encoders).
#ifndef QUADFX_PLUGINS_CLAP_DESCRIPTOR_H
#define QUADFX_PLUGINS_CLAP_DESCRIPTOR_H

#include <clap/plugin.h>
#include <clap/version.h>

namespace quadfx::plugin {

// The texts must outlive the descriptor; features is a null-ended list.
inline clap_plugin_descriptor_t ClapDescriptor(const char *id, const char *name, const char *version,
                                               const char *description, const char *const *features) {
    clap_plugin_descriptor_t d{};
    d.clap_version = CLAP_VERSION;
    d.id = id;
    d.name = name;
    d.vendor = "quadfx";
    d.url = d.manual_url = d.support_url = "";
    d.version = version;
    d.description = description;
    d.features = const_cast<const char **>(features);
    return d;
}

}  // namespace quadfx::plugin

#endif
