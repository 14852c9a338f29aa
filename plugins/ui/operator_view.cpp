/*
 * Turns control values into a drawable model by running the operator's analyses, and turns a
 * dragged point back into slider values by searching tables of probed places. Model comes first:
 * it leaves the values it read and the handles it built, and MoveHandle works from those. Ends
 * serves both, finding which sliders move a handle and where each slider value puts it. The tables
 * are kept between calls, as filling them starts the operator many times.
 */
#include "plugins/ui/operator_view.h"

#include <algorithm>
#include <cmath>

#include "host/monitor/monitor.h"
#include "plugins/core/controls.h"

namespace quadfx::ui {

namespace {

constexpr uint32_t Seed = 1;           // a random path is drawn from this seed, as `quadfx plot` draws it
constexpr uint64_t ProbeFrames = 1024;  // span of the instances that find a path's ends
constexpr size_t PathPoints = 2000;

// Points closer than this are one place: a glide's end, one sample's step
// short of its end point, moves a little with its start.
bool Same(const PathPoint &a, const PathPoint &b) { return std::hypot(a.x - b.x, a.y - b.y) < 0.01; }

}  // namespace

OperatorView::OperatorView(const Operator &op, uint32_t rate)
    : op_(op), rate_(rate), description_(plugin::DescribePlugin(op)) {}

// A span of 0 gives 0.01 s and one of 90 s gives 60 s, so the frame count made from it stays
// bounded.
double OperatorView::PathSeconds(double spanSeconds) { return std::clamp(spanSeconds, 0.01, 60.0); }

// Starts from the operator's defaults, so a gadget without a control, or one whose value is
// missing from a short list, keeps its default. Values go to the nearest whole number: 2.6 becomes
// 3.
GadgetValues OperatorView::Gadgets(const std::vector<double> &values) const {
    GadgetValues g = DefaultValues(op_);
    for (size_t i = 0; i < description_.controls.size() && i < values.size(); ++i) {
        const int gadget = description_.controls[i].gadget;
        if (gadget >= 0 && static_cast<size_t>(gadget) < g.size()) g[gadget] = static_cast<int32_t>(std::lround(values[i]));
    }
    return g;
}

// Asks for two points over a short probe span, which costs far less than the drawn path; front and
// back need a path that is not empty.
std::pair<PathPoint, PathPoint> OperatorView::Ends(const std::vector<double> &values) {
    const std::vector<PathPoint> path = RequestedPath(op_, Gadgets(values), rate_, ProbeFrames, Seed, 2);
    return {path.front(), path.back()};
}

ViewModel OperatorView::Model(const std::vector<double> &values) {
    ViewModel m;
    m.title = description_.name;
    m.controls = description_.controls;
    // As the core reads them: a host may send anything (LV2 hosts do not clamp).
    m.values.resize(m.controls.size());
    for (size_t i = 0; i < m.controls.size(); ++i)
        m.values[i] = ReadValue(m.controls[i], i < values.size() ? values[i] : m.controls[i].defaultValue);
    // The values as read, not as sent, so that MoveHandle probes with what the picture shows.
    values_ = m.values;
    PlotOptions options;
    options.sampleRate = rate_;
    options.seed = Seed;
    switch (PlotKindOf(op_.name)) {
    case PlotKind::Path: {
        m.kind = ViewKind::Path;
        double span = 0;
        for (size_t i = 0; i < m.controls.size(); ++i)
            if (m.controls[i].kind == plugin::ControlKind::Span) span = m.values[i];
        // Without a span control the span stays 0, which PathSeconds raises to 0.01 s. At 48000 Hz
        // a span of 2 s asks for 96000 frames.
        const double seconds = description_.moving ? PathSeconds(span) : 0.01;
        m.path = RequestedPath(op_, Gadgets(m.values), rate_, std::max<uint64_t>(2, std::llround(seconds * rate_)), Seed,
                               PathPoints);
        // A fixed position keeps its first point, so front and back below are the same place.
        if (!description_.moving) m.path.resize(1);
        // Which sliders move which end: each tried at both ends of its range.
        const auto ends = Ends(m.values);
        // The handles sit on the drawn path, while the test for movement compares probes with
        // probes, all of the same length.
        Handle start{m.path.front(), {}, description_.moving ? "start" : ""};
        Handle end{m.path.back(), {}, "end"};
        for (size_t i = 0; i < m.controls.size(); ++i) {
            if (m.controls[i].kind != plugin::ControlKind::Slider) continue;
            bool movesStart = false, movesEnd = false;
            for (const float v : {m.controls[i].minimum, m.controls[i].maximum}) {
                std::vector<double> tried = m.values;
                tried[i] = v;
                const auto at = Ends(tried);
                movesStart |= !Same(at.first, ends.first);
                movesEnd |= !Same(at.second, ends.second);
            }
            if (movesStart) start.controls.push_back(i);
            // A slider that moves both ends belongs to both handles.
            if (movesEnd && description_.moving) end.controls.push_back(i);
        }
        // The start is added even when no slider moves it, so it is handle 0 and the end, if there
        // is one, handle 1; MoveHandle refuses a handle without controls.
        m.handles.push_back(start);
        if (description_.moving && !end.controls.empty()) m.handles.push_back(end);
        break;
    }
    case PlotKind::Envelope: {
        m.kind = ViewKind::Envelope;
        const EnvelopePicture e = AnalyseImpulse(op_, Gadgets(m.values), options);
        m.secondsPerPoint = e.secondsPerPoint;
        m.floorDb = e.floorDb;
        m.leftDb = e.leftDb;
        m.rightDb = e.rightDb;
        break;
    }
    case PlotKind::Levels: {
        m.kind = ViewKind::Levels;
        const LevelsPicture l = AnalyseLevels(op_, Gadgets(m.values), options);
        m.beforeDb = l.beforeDb;
        m.afterDb = l.afterDb;
        break;
    }
    }
    handles_ = m.handles;
    return m;
}

// Writes one value per control of the handle, in the order of its controls, so values needs room
// for that many. Each slider is picked by itself from its own table: where one moves the point
// along x and another along y, the two picks together give the nearest place.
bool OperatorView::MoveHandle(size_t handle, double x, double y, double *values) {
    if (handle >= handles_.size() || handles_[handle].controls.empty()) return false;
    const Handle &h = handles_[handle];
    // The tables hold while only the handle's own controls change.
    bool valid = tableHandle_ == handle && tableValues_.size() == values_.size();
    // A drag changes the handle's own sliders through Model at each step, and that must not refill
    // the tables; a change to another control does.
    for (size_t i = 0; valid && i < values_.size(); ++i)
        if (std::find(h.controls.begin(), h.controls.end(), i) == h.controls.end() && tableValues_[i] != values_[i])
            valid = false;
    if (!valid) {
        tableHandle_ = handle;
        tableValues_ = values_;
        tables_.clear();
        const bool isEnd = h.name == "end";
        for (size_t c : h.controls) {
            const plugin::ControlDescription &control = description_.controls[c];
            std::vector<PathPoint> table;
            std::vector<double> tried = values_;
            // Steps of 1 tie the table index to the value: a slider from 0 to 100 takes 101
            // probes, and entry 0 is the minimum.
            for (double v = control.minimum; v <= control.maximum; v += 1) {
                tried[c] = v;
                const auto ends = Ends(tried);
                table.push_back(isEnd ? ends.second : ends.first);
            }
            tables_.push_back(std::move(table));
        }
    }
    for (size_t k = 0; k < h.controls.size(); ++k) {
        const std::vector<PathPoint> &table = tables_[k];
        size_t best = 0;
        double bestDistance = INFINITY;
        for (size_t v = 0; v < table.size(); ++v) {
            const double d = std::hypot(table[v].x - x, table[v].y - y);
            // Strictly less, so of several equally near places the lowest value wins.
            if (d < bestDistance) best = v, bestDistance = d;
        }
        // With a minimum of -10, entry 30 gives the value 20.
        values[k] = description_.controls[h.controls[k]].minimum + static_cast<double>(best);
    }
    return true;
}

}  // namespace quadfx::ui
