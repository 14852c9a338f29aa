// The matrix encoders as CLAP plug-ins, for the module's factory, which
// lists them after the decoder and the headphone monitor.
#ifndef QUADFX_PLUGINS_CLAP_ENCODER_H
#define QUADFX_PLUGINS_CLAP_ENCODER_H

#include <clap/host.h>
#include <clap/plugin.h>

#include <cstdint>

uint32_t EncoderClapCount();
const clap_plugin_descriptor_t *EncoderClapDescriptor(uint32_t index);  // null past the last
const clap_plugin_t *CreateEncoderClap(const clap_host_t *host, const char *id);  // null for another id

#endif
