// The render extension of CLAP 1.1 (ext/render.h), which the CLAP headers of
// dpf-source leave out: the same ABI, declared here. A host that bounces
// faster than real time says so through it.
#ifndef QUADFX_PLUGINS_CLAP_RENDER_H
#define QUADFX_PLUGINS_CLAP_RENDER_H

#include <clap/plugin.h>

extern "C" {

static constexpr const char CLAP_EXT_RENDER[] = "clap.render";

enum {
    CLAP_RENDER_REALTIME = 0,  // the host plays in real time
    CLAP_RENDER_OFFLINE = 1,   // the host renders as fast (or as slowly) as it likes
};
typedef int32_t clap_plugin_render_mode;

typedef struct clap_plugin_render {
    // [main-thread]
    bool(CLAP_ABI *has_hard_realtime_requirement)(const clap_plugin_t *plugin);
    // [main-thread]
    bool(CLAP_ABI *set)(const clap_plugin_t *plugin, clap_plugin_render_mode mode);
} clap_plugin_render_t;
}

#endif
