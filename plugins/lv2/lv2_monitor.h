// The LV2 descriptors of the decoder and the headphone monitor, which the
// bundle's lv2_descriptor lists after the operators.
#ifndef QUADFX_PLUGINS_LV2_MONITOR_H
#define QUADFX_PLUGINS_LV2_MONITOR_H

#include <lv2/core/lv2.h>

// The index-th monitor plug-in, from 0; null past the last.
const LV2_Descriptor *MonitorDescriptor(uint32_t index);

// The feature with this URI in a host's list, read through a checked copy:
// a feature a host never filled in (its URI unreadable) is passed over.
const LV2_Feature *FindFeature(const LV2_Feature *const *features, const char *uri);

#endif
