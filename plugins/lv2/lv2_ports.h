// The ports of an operator's LV2 plug-in, by index (the bundle's
// description, the plug-in and its window all read them from here).
#ifndef QUADFX_PLUGINS_LV2_PORTS_H
#define QUADFX_PLUGINS_LV2_PORTS_H

#include <cstddef>
#include <cstdint>

namespace quadfx::lv2 {

constexpr uint32_t PortInLeft = 0, PortInRight = 1;    // audio in
constexpr uint32_t PortOutLeft = 2, PortOutRight = 3;  // audio out
constexpr uint32_t PortControl = 4;                    // atom input: the host's time:Position
constexpr uint32_t PortLatency = 5;                    // latency (output)
constexpr uint32_t PortFirstSetting = 6;               // one control per setting from here
constexpr uint32_t MeasuredSums = 5;                   // output ports of the position probe's sums a frame

// The freewheel input, after the settings (their indices stay those of earlier versions).
constexpr uint32_t FreewheelPort(size_t settings) { return PortFirstSetting + static_cast<uint32_t>(settings); }
// The first of the MeasuredSums outputs, after the freewheel port.
constexpr uint32_t FirstSumPort(size_t settings) { return FreewheelPort(settings) + 1; }

}  // namespace quadfx::lv2

#endif
