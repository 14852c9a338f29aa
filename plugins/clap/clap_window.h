// The CLAP window of every plug-in of the module (the operators, the
// decoder and the headphone monitor, the encoders): the gui extension with
// the x11 API, embedded only, drawn on the host's timer-support and woken
// by its posix-fd-support; the window's edits queued for the host and sent
// as gesture begin, value and gesture end events with the next process or
// params flush. Every plug-in record of the module starts as ClapWindowed,
// so the extensions find the window from the clap_plugin_t alone.
#ifndef QUADFX_PLUGINS_CLAP_WINDOW_H
#define QUADFX_PLUGINS_CLAP_WINDOW_H

#include <clap/events.h>
#include <clap/host.h>
#include <clap/id.h>
#include <clap/plugin.h>

#include <atomic>
#include <memory>

#include "plugins/clap/clap_edit_queue.h"
#include "plugins/core/controls.h"
#include "plugins/ui/hosted_view.h"

namespace quadfx::plugin {

struct ClapWindow {
    // What it shows, set when the plug-in is made.
    const clap_host_t *host = nullptr;
    const PluginDescription *about = nullptr;  // the controls, for their parameters' scale
    ui::ViewContent content;                   // an operator, or a model of meters
    ControlStore *values = nullptr;            // the plug-in's, main and audio thread
    void *context = nullptr;                   // the plug-in, for live
    ui::LiveSide (*live)(void *context) = nullptr;  // the running plug-in's side, or none (inactive)

    // From gui create to destroy (main thread).
    bool created = false;
    double scale = 1;
    uint32_t width = 0, height = 0;  // the size the host asked for before the window opened; 0: default
    std::unique_ptr<ui::HostedView> view;
    clap_id timer = CLAP_INVALID_ID;
    int watchedFd = -1;
    // The window's gestures and values on their way to the host: made with
    // the plug-in (MakeEditQueue), a slot for each of its parameters.
    std::unique_ptr<EditQueue> edits;
    std::atomic<bool> sending{false};  // a flush is sending edits (SendWindowEdits)
};

// The start of every plug-in record of the module; clap.plugin_data points here.
struct ClapWindowed {
    clap_plugin_t clap{};
    ClapWindow window;
};

// The window's edit queue, for the plug-in just made (main thread): a slot
// for each parameter of window.about, its parameters.
void MakeEditQueue(ClapWindow &window);

// The gui, timer-support or posix-fd-support extension for this id; null for another.
const void *ClapWindowExtension(const char *id);

// The window's queued edits as output events (the block's start, or a
// flush). A call while another is sending (a host flushing from a second
// thread during process, or from within try_push) sends nothing: the queue
// has one reader, and the edits go with the next call.
void SendWindowEdits(ClapWindow &window, const clap_output_events_t *out);

// The window closed, as the host's gui destroy does (the plug-in's destroy).
void CloseWindow(ClapWindow &window);

}  // namespace quadfx::plugin

#endif
