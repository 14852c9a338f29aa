// The window's model of the plug-ins that are no operators: the decoder
// (its four feeds' meters and the active steering's direction), the
// headphone monitor (its two ears' meters and the direction) and the
// encoders (their inputs' and outputs' meters and the position measured
// from the output). Each standard's part shows these with the levels and
// the direction its running monitor or encoder publishes.
#ifndef QUADFX_PLUGINS_UI_METER_VIEW_H
#define QUADFX_PLUGINS_UI_METER_VIEW_H

#include "plugins/encoder/encoder.h"
#include "plugins/monitor/monitor.h"
#include "plugins/ui/view_model.h"

namespace quadfx::ui {

// Made once a kind; every value at its default, every meter silent.
const ViewModel &MonitorView(plugin::MonitorKind kind);
const ViewModel &EncoderView(plugin::EncoderKind kind);

}  // namespace quadfx::ui

#endif
