// What a plug-in's window shows, as a plain record: the window draws it and
// nothing else, so any owner (a standard's UI part, the test harness) fills
// it from wherever its numbers come from.
#ifndef QUADFX_PLUGINS_UI_VIEW_MODEL_H
#define QUADFX_PLUGINS_UI_VIEW_MODEL_H

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/matrix/matrix_analysis.h"
#include "plugins/core/core.h"

namespace quadfx::ui {

enum class ViewKind {
    Path,      // panners: the listening square, the requested path, the measured dot
    Envelope,  // reverb and delays: the impulse envelope of both outputs
    Levels,    // the mixers: decoded feed levels before and after
    Feeds,     // the decoder: four feed meters and the steering direction
    Ears,      // the headphone monitor: two ear meters and the steering direction
    Encoder,   // the encoders: the inputs' and the outputs' meters, the measured position
};

// Meters a window shows at most (an encoder's six inputs and two outputs).
constexpr size_t MaxMeters = 8;

// A point of the square the user can drag; it sets the controls it names.
struct Handle {
    PathPoint at{0.5, 0.5, 0};
    std::vector<size_t> controls;  // indices into ViewModel::controls it moves
    std::string name;              // "start", "end", or "" for a fixed position
};

struct ViewModel {
    ViewKind kind = ViewKind::Levels;
    std::string title;                                  // the plug-in's name
    std::vector<plugin::ControlDescription> controls;   // every setting, shown as a control
    std::vector<double> values;                         // one per control

    // Path
    std::vector<PathPoint> path;         // requested path over the span; one point for a fixed position
    std::vector<Handle> handles;         // draggable points
    std::optional<double> playhead;      // seconds into path: the point the playhead has reached
    std::optional<PathPoint> measured;   // position measured from the output

    // Envelope
    double secondsPerPoint = 0.001;
    double floorDb = -90;                // bottom of the scale; the top is 0 dB
    std::vector<double> leftDb, rightDb;

    // Levels (dBFS of left, right, centre, rear)
    std::optional<std::array<double, 4>> beforeDb;
    std::array<double, 4> afterDb{-200, -200, -200, -200};

    // Feeds, Ears and Encoder: meter levels in dBFS (-200: silent), one per name
    std::vector<std::string> meterNames;  // "Left", "Rt", ...
    std::vector<double> meterDb;
    // Feeds and Ears: the active steering's direction, while something dominates
    std::optional<PathPoint> steering;
};

// What the window tells its owner. Any member may be null.
struct ViewCallbacks {
    void *context = nullptr;
    // A gesture on control i: begin, any number of changes, end.
    void (*begin)(void *context, size_t control) = nullptr;
    void (*change)(void *context, size_t control, double value) = nullptr;
    void (*end)(void *context, size_t control) = nullptr;
    // The values of handle h's controls (in Handle::controls order) that
    // put it nearest (x, y); false leaves them.
    bool (*moveHandle)(void *context, size_t handle, double x, double y, double *values) = nullptr;
};

}  // namespace quadfx::ui

#endif
