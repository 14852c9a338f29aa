// The tail extension of CLAP 1.1 (ext/tail.h), which the CLAP headers of
// dpf-source leave out: the same ABI, declared here.
#ifndef QUADFX_PLUGINS_CLAP_TAIL_H
#define QUADFX_PLUGINS_CLAP_TAIL_H

#include <clap/plugin.h>

extern "C" {

static constexpr const char CLAP_EXT_TAIL[] = "clap.tail";

typedef struct clap_plugin_tail {
    // Frames of tail; INT32_MAX or more: endless. [main-thread, audio-thread]
    uint32_t(CLAP_ABI *get)(const clap_plugin_t *plugin);
} clap_plugin_tail_t;
}

#endif
