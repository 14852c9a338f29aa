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
// The playhead output, after the sums: seconds into the span the output has
// reached, -1 while there is none (inactive, or an operator that does not move).
constexpr uint32_t PlayheadPort(size_t settings) { return FirstSumPort(settings) + MeasuredSums; }

// The decoder's and the headphone monitor's ports: 0, 1 audio in, then
// its outputs, the latency, Steering, (the headphone monitor's control atom
// port,) then for its window a level output per output (dBFS), then the
// active steering's direction: x, y and whether it is shown.
constexpr uint32_t MonitorSteeringPort(unsigned outputs) { return 3 + outputs; }
constexpr uint32_t MonitorFirstLevelPort(unsigned outputs, bool controlPort) {
    return 4 + outputs + (controlPort ? 1 : 0);
}
constexpr uint32_t DirectionPorts = 3;

// An encoder's ports: its inputs, Lt and Rt, its two controls, then for its
// window a level output per input and for Lt and Rt (dBFS), then the
// position probe's MeasuredSums.
constexpr uint32_t EncoderFirstControlPort(unsigned inputs) { return inputs + 2; }
constexpr uint32_t EncoderFirstLevelPort(unsigned inputs) { return inputs + 4; }

}  // namespace quadfx::lv2

#endif
