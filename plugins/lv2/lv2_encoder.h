// The LV2 descriptors of the matrix encoders, which the bundle's
// lv2_descriptor lists after the decoder and the headphone monitor.
#ifndef QUADFX_PLUGINS_LV2_ENCODER_H
#define QUADFX_PLUGINS_LV2_ENCODER_H

#include <lv2/core/lv2.h>

// The index-th encoder plug-in, from 0; null past the last.
const LV2_Descriptor *EncoderDescriptor(uint32_t index);

#endif
