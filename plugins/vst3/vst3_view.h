// The VST3 window: an IPlugView on the host's X11 window id
// (kPlatformTypeX11EmbedWindowID), driven by the host's IRunLoop (an event
// handler on the window's X connection, a timer), resizable, at the host's
// content scale; its edits go to the controller's component handler as
// begin, perform and end edits.
#ifndef QUADFX_PLUGINS_VST3_VIEW_H
#define QUADFX_PLUGINS_VST3_VIEW_H

#include <travesty/view.h>

#include "plugins/ui/hosted_view.h"

namespace quadfx::plugin {

// What the view shows and where its edits go; the plug-in's, kept alive
// (retain/release) as long as the view is.
struct ViewSource {
    ui::ViewContent content;        // an operator, or a model of meters
    ControlStore *values = nullptr;
    void *context = nullptr;
    ui::LiveSide (*live)(void *context) = nullptr;  // the running core, probe and meters, or none
    ui::EditSink edits;                             // to the host's component handler
    void (*retain)(void *context) = nullptr;
    void (*release)(void *context) = nullptr;
};

// A new view with one reference; null when it cannot be made.
v3_plugin_view **CreatePlugView(const ViewSource &source);

}  // namespace quadfx::plugin

#endif
