// How an operator's LV2 window tells the plug-in it is watching, so the
// audio side does something for the measured dot only then. Two ways:
//
// - In the plug-in's process (the host offers instance-access and
//   data-access): the window attaches to the instance through the
//   extension data below and measures the output itself from the capture
//   ring (plugins/meter/frame_ring.h, as VST3 and CLAP windows do); the
//   audio side copies each block into the ring while a window is attached.
// - Elsewhere (ports only): the window writes a watching event, an
//   atom:Object of type WatchingUri with no properties, to the control
//   port (ui:portWrite, atom:eventTransfer) WatchingEverySeconds; the
//   plug-in runs its position probe into the sum ports for WatchingLeaseSeconds
//   of frames after each one (frames, not the clock: the audio thread reads
//   none, and the output never depends on it).
//
// Both binaries of the bundle are built from the same sources, so the
// extension hands over the ring itself.
#ifndef QUADFX_PLUGINS_LV2_WINDOW_LINK_H
#define QUADFX_PLUGINS_LV2_WINDOW_LINK_H

#include <lv2/core/lv2.h>

#include <cstdint>

#include "plugins/meter/frame_ring.h"

namespace quadfx::lv2 {

// The extension data's URI (the plug-in's extension_data, reached through data-access).
constexpr const char *CaptureUri = "urn:quadfx:ext:capture";
// The watching event's object type.
constexpr const char *WatchingUri = "urn:quadfx:ext:watching";
constexpr double WatchingEverySeconds = 0.25;  // the window's interval between watching events
constexpr double WatchingLeaseSeconds = 1.0;   // frames the probe runs after one, in seconds at the plug-in's rate

// Functions of an operator plug-in's instance, for a window in its process
// (the UI thread; none of them waits on the audio thread).
struct CaptureAccess {
    // Counts a window in: from the next run on the audio side copies its
    // output into the ring returned (made at the first attach, kept until
    // cleanup) until the window is counted out; *rate is the instance's.
    // Null when the ring cannot be made.
    const plugin::FrameRing *(*attach)(LV2_Handle instance, double *rate);
    // Counts a window out (once for each attach that gave a ring; one with
    // no window attached is passed over). The
    // instance's record lives until its cleanup and every detach, in
    // either order; the window keeps the plug-in's binary loaded until its
    // detach.
    void (*detach)(LV2_Handle instance);
    // While active, a count of the instance's activations (from 1; a new
    // value: the output started afresh); 0 while inactive.
    uint32_t (*activation)(LV2_Handle instance);
};

}  // namespace quadfx::lv2

#endif
