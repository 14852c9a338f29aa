// The CLAP surround extension (clap.surround/4; "clap.surround.draft/4" in
// the hosts of 2023 and 2024), which the CLAP headers of dpf-source do not
// carry yet: a port of type "surround" names its channels' loudspeakers
// through it.
#ifndef QUADFX_PLUGINS_CLAP_SURROUND_H
#define QUADFX_PLUGINS_CLAP_SURROUND_H

#include <clap/plugin.h>

#include <cstdint>

static constexpr const char ClapExtSurround[] = "clap.surround/4";
static constexpr const char ClapExtSurroundCompat[] = "clap.surround.draft/4";
static constexpr const char ClapPortSurround[] = "surround";

// Loudspeaker ids of a channel map; bit (1 << id) of a channel mask.
enum ClapSurroundChannel : uint8_t {
    ClapSurroundFL = 0,
    ClapSurroundFR = 1,
    ClapSurroundFC = 2,
    ClapSurroundLFE = 3,
    ClapSurroundBL = 4,
    ClapSurroundBR = 5,
    ClapSurroundFLC = 6,
    ClapSurroundFRC = 7,
    ClapSurroundBC = 8,
    ClapSurroundSL = 9,
    ClapSurroundSR = 10,
};

struct ClapPluginSurround {
    // Whether the plug-in can take a port with these loudspeakers. [main thread]
    bool (*is_channel_mask_supported)(const clap_plugin_t *plugin, uint64_t channel_mask);
    // Writes the loudspeaker of each channel of a port; returns how many. [main thread]
    uint32_t (*get_channel_map)(const clap_plugin_t *plugin, bool is_input, uint32_t port_index,
                                uint8_t *channel_map, uint32_t channel_map_capacity);
};

#endif
