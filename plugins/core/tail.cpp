// The operators' tails, from the structure their set-ups build.
#include "plugins/core/tail.h"

#include <algorithm>
#include <cmath>

namespace quadfx::plugin {

namespace {

constexpr uint64_t QuadratureTail = 511;  // the rear filter reads the 511 samples before the current one

// Passes through a delay line of 16-bit samples until its largest value
// (32768 at most) is 0, when every pass multiplies it by at most feedback
// and truncates towards zero. The margin covers the rounding of the reads.
uint64_t PassesToSilence(double feedback) {
    uint64_t passes = 0;
    for (double largest = 32768; largest >= 1; ++passes) largest = std::floor(largest * feedback * (1 + 1e-9));
    return passes;
}

// Windows of a loop with gain below 1 per window until it has fallen by 2^31.
uint64_t WindowsToFall(double gain) { return static_cast<uint64_t>(std::ceil(31 * std::log(2.0) / -std::log(gain))); }

// quadechomid and quadechotwin: feedback D, delays in samples.
uint64_t DelayTail(double feedback, double leftDelay, double rightDelay) {
    // Reads reach trunc(delay) + 1 back (the linear reader's two taps).
    const auto window = static_cast<uint64_t>(std::max(leftDelay, rightDelay)) + 3;
    return (PassesToSilence(feedback) + 1) * window + QuadratureTail;
}

// quadverb's presets: what sets the decay of each loop.
struct RoomDecay {
    double earlyFeedback, earlyEndMs, combFeedback, combEndMs, allpassScale;
};
constexpr RoomDecay Rooms[] = {
    {.65, 250, .75, 700, 1.75}, {.6, 200, .7, 300, 1}, {.3, 100, .7, 180, 1},  {.5, 100, .4, 200, 1.5},
    {.9, 90, .5, 350, 1},       {.5, 350, .4, 300, 2.5}, {.4, 140, .7, 300, 1},
};
constexpr double AllpassDelays[2][4] = {{225, 341, 439, 556}, {207, 347, 442, 541}};
constexpr double AllpassGains[2][4] = {{.72, .63, .57, .49}, {.74, .61, .59, .44}};

uint64_t ReverbTail(int32_t room, uint32_t rate) {
    const RoomDecay &r = Rooms[std::clamp(room, 0, 6)];
    const double perMs = rate / 1000.0;
    // The early line: its taps read up to its length back.
    const uint64_t early = WindowsToFall(r.earlyFeedback) * static_cast<uint64_t>(1.2 * r.earlyEndMs * perMs);
    // The combs (the low-pass in each loop only lowers its gain): the longest.
    const uint64_t combs = WindowsToFall(r.combFeedback) * (static_cast<uint64_t>(r.combEndMs * perMs) + 1);
    // Each chain of four all-pass stages, one stage after the other.
    uint64_t allpass = 0;
    for (int chain = 0; chain < 2; ++chain) {
        uint64_t sum = 0;
        for (int k = 0; k < 4; ++k)
            sum += WindowsToFall(AllpassGains[chain][k]) *
                   (static_cast<uint64_t>(rate / 44100.0 * r.allpassScale * AllpassDelays[chain][k]) + 1);
        allpass = std::max(allpass, sum);
    }
    return early + combs + allpass + QuadratureTail;
}

int32_t Gadget(const std::vector<int32_t> &gadgets, size_t index, int32_t otherwise) {
    return index < gadgets.size() ? gadgets[index] : otherwise;
}

}  // namespace

uint64_t OperatorTailFrames(const std::string &name, const std::vector<int32_t> &gadgets, uint32_t rate) {
    if (name == "quadspread") return 0;
    if (name == "quadmiddle") return 5;
    if (name == "quadechomid") return DelayTail(.1, rate * 11 / 1000.0, rate * 13 / 1000.0);
    if (name == "quadechotwin")
        return DelayTail(Gadget(gadgets, 1, 95) / 100.0, Gadget(gadgets, 2, 1000) * rate / 1000.0,
                         Gadget(gadgets, 3, 1000) * rate / 1000.0);
    if (name == "quadverb") return ReverbTail(Gadget(gadgets, 0, 0), rate);
    if (KindOfOperator(name) == PluginKind::Spatial || name == "quadrebalance") return QuadratureTail;
    return EndlessTail;  // a deliverable this table does not know
}

uint64_t PluginTailFrames(const PluginDescription &about, const std::vector<double> &controls, double hostRate,
                          uint32_t latency) {
    std::vector<int32_t> gadgets;
    for (size_t i = 0; i < about.controls.size(); ++i) {
        const ControlDescription &c = about.controls[i];
        if (c.gadget < 0) continue;
        double v = i < controls.size() ? controls[i] : c.defaultValue;
        if (!(v == v)) v = c.defaultValue;
        if (static_cast<size_t>(c.gadget) >= gadgets.size()) gadgets.resize(c.gadget + 1);
        gadgets[c.gadget] = static_cast<int32_t>(std::lrint(std::clamp<double>(v, c.minimum, c.maximum)));
    }
    const uint32_t divisor = DivisorFor(hostRate);
    const uint64_t tail = OperatorTailFrames(about.name, gadgets, static_cast<uint32_t>(std::lround(hostRate / divisor)));
    if (tail == EndlessTail || divisor == 1) return tail;
    // The resampler pair's response reaches no further than twice its delay.
    return tail * divisor + 2ull * latency;
}

}  // namespace quadfx::plugin
