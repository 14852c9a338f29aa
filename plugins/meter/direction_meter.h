// The direction an active decoder steers to, for a plug-in's window: the
// edge point of the square it reads as dominant and how dominant it is,
// handed from the audio thread to any other thread through a Snapshot.
#ifndef QUADFX_PLUGINS_METER_DIRECTION_METER_H
#define QUADFX_PLUGINS_METER_DIRECTION_METER_H

#include <optional>

#include "host/matrix/matrix_analysis.h"
#include "plugins/meter/snapshot.h"

namespace quadfx::plugin {

class DirectionMeter {
public:
    // Below this dominance the window shows no direction: nothing dominates.
    static constexpr double Shown = 0.25;

    // Audio thread: the direction read last (x 0 left .. 1 right, y 0 front
    // .. 1 rear) and its dominance 0 .. 1; 0 while the decoder is passive.
    // Allocates nothing, takes no lock, makes no system call.
    void Publish(double x, double y, double dominance) { published_.Publish({x, y, dominance}); }

    // Any thread: the direction, none while nothing dominates (or before a
    // first publication, or when every read overlapped a write).
    std::optional<PathPoint> Direction() const {
        std::array<double, 3> v{};
        if (!published_.Read(v) || !(v[2] >= Shown)) return std::nullopt;
        return PathPoint{v[0], v[1], 0};
    }

private:
    Snapshot<3> published_;
};

}  // namespace quadfx::plugin

#endif
