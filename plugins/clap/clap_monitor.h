// The decoder and the headphone monitor as CLAP plug-ins, for the module's
// factory, which lists them after the operators.
#ifndef QUADFX_PLUGINS_CLAP_MONITOR_H
#define QUADFX_PLUGINS_CLAP_MONITOR_H

#include <clap/host.h>
#include <clap/plugin.h>

#include <cstdint>

uint32_t MonitorClapCount();
const clap_plugin_descriptor_t *MonitorClapDescriptor(uint32_t index);  // null past the last
const clap_plugin_t *CreateMonitorClap(const clap_host_t *host, const char *id);  // null for another id

#endif
