// The window's model of an operator, made from its settings the way
// `quadfx plot` makes its pictures (the same analyses): a panner's
// requested path over the span and its draggable points, a reverb's or
// delay's impulse envelope, a mixer's levels before and after. Off the
// audio thread only: it starts instances and runs the operator. Its values
// reach the deliverable only as its own instances start (under the host's
// start lock), so it may run beside the plug-in it shows.
#ifndef QUADFX_PLUGINS_UI_OPERATOR_VIEW_H
#define QUADFX_PLUGINS_UI_OPERATOR_VIEW_H

#include <optional>
#include <vector>

#include "host/engine/engine.h"
#include "plugins/ui/view_model.h"

namespace quadfx::ui {

class OperatorView {
public:
    // op must outlive the view. rate: the deliverable's rate.
    OperatorView(const Operator &op, uint32_t rate);

    const plugin::PluginDescription &Description() const { return description_; }

    // The model for these control values (one per control of Description(),
    // read as the core reads them: NaN the default, the rest clamped).
    ViewModel Model(const std::vector<double> &values);

    // The values of handle h's controls that put it nearest (x, y), for
    // the values last given to Model (ViewCallbacks::moveHandle).
    bool MoveHandle(size_t handle, double x, double y, double *values);

    // Seconds of the path a span of spanSeconds is drawn over: the whole
    // span up to a minute (the motion repeats, or a glide keeps its shape).
    static double PathSeconds(double spanSeconds);

private:
    struct Probe;
    GadgetValues Gadgets(const std::vector<double> &values) const;
    // The start and end of the requested path for these control values.
    std::pair<PathPoint, PathPoint> Ends(const std::vector<double> &values);

    const Operator &op_;
    uint32_t rate_;
    plugin::PluginDescription description_;
    std::vector<double> values_;   // as last given to Model
    std::vector<Handle> handles_;  // as last built
    // One table per slider of the handle being dragged: the handle's place
    // for every value of the slider, the others as they were.
    std::optional<size_t> tableHandle_;
    std::vector<double> tableValues_;
    std::vector<std::vector<PathPoint>> tables_;
};

}  // namespace quadfx::ui

#endif
