/*
 * Runs a deliverable's initialise and exit actions around a callback, so that a test can look into
 * a PannerState while it is alive. WithLiveInstance sets the case's gadgets, binds a bridge server
 * that has nothing to give but a sample rate, and puts the earlier values and server back after
 * the exit call. The rate travels through the thread-local tInfo, so it is set before
 * initialisation and on the same thread. PositionAt evaluates the live modulators and therefore
 * belongs inside the callback.
 */
#include "tests/ops/panners/live_instance.h"

#include <gtest/gtest.h>

#include "api/host_bridge.h"
#include "tests/support/operator_runner.h"

namespace qtest {

std::string CaseName(const std::string &name, const GadgetValues &gadgets) {
    if (gadgets.empty()) return name + " with the defaults";
    std::string text = name;
    for (const auto &[slot, value] : gadgets) text += " " + std::to_string(slot) + "=" + std::to_string(value);
    return text;
}

namespace {

thread_local AudioInfo tInfo{};

const AudioInfo *Info(void *) { return &tInfo; }
AudioBlock *NoAudio(void *, uint32_t, uint32_t, uint32_t) { return nullptr; }
void NoFree(void *, AudioBlock *) {}
AudioBlock *NoAlloc(void *, uint32_t, uint32_t) { return nullptr; }
int32_t Refuse(void *, AudioBlock *, uint32_t) { return -1; }
const FxBridgeServer kInitOnly = {nullptr, Info, NoAudio, NoFree, NoAlloc, Refuse};

// The leading 16-bit field tells a slider from a choice gadget. Returning a reference lets one
// accessor save, set and restore the value.
int32_t &Current(void *gadget) {
    if (*static_cast<const uint16_t *>(gadget) == GadgetSlider) return static_cast<SliderGadget *>(gadget)->current;
    return *reinterpret_cast<int32_t *>(&static_cast<ChoiceGadget *>(gadget)->current);
}

double Clamp(double c) { return c < 0 ? 0 : (c > 1 ? 1 : c); }

}  // namespace

void WithLiveInstance(const std::string &name, const GadgetValues &gadgets, uint32_t totalSamples, uint32_t rate,
                      const std::function<void(PannerState &)> &inspect) {
    const LoadedOperator &op = LoadOperator(name);
    ASSERT_NE(op.action, nullptr) << name;
    // The operator builds its instance directly in the local PannerState below, so a different
    // size would mean a mismatched layout or writes past its end.
    ASSERT_EQ(op.instanceSize, sizeof(PannerState)) << name;
    int32_t saved[GadgetSlots] = {};
    for (unsigned slot = 0; slot < GadgetSlots; ++slot)
        if (op.gadgets[slot]) saved[slot] = Current(op.gadgets[slot]);
    for (auto [slot, value] : gadgets) {
        ASSERT_TRUE(slot >= 1 && slot <= GadgetSlots && op.gadgets[slot - 1]) << name << " has no slot " << slot;
        Current(op.gadgets[slot - 1]) = value;
    }
    tInfo.sampleRate = static_cast<uint16_t>(rate);
    const FxBridgeServer *previous = fxbridgeBind(&kInitOnly);

    PannerState state;
    OperatorCall call{};
    call.instance = &state;
    const auto [length, spanRate] = SpanFor(totalSamples, rate);
    call.spanLength = length;
    call.spanRate = spanRate;
    call.action = ActionInitialise;
    const int32_t init = op.action(&call);
    EXPECT_EQ(init, 0) << name;
    // Exit is called only after a successful initialisation, and inspect must not keep pointers
    // into the state beyond its return.
    if (init == 0) {
        EXPECT_EQ(state.frame.totalSamples, totalSamples);
        inspect(state);
        call.action = ActionExit;
        EXPECT_EQ(op.action(&call), 0);
    }
    fxbridgeBind(previous);
    for (unsigned slot = 0; slot < GadgetSlots; ++slot)
        if (op.gadgets[slot]) Current(op.gadgets[slot]) = saved[slot];
}

Point PositionAt(const PannerState &s, uint32_t index) {
    const uint32_t total = s.frame.totalSamples;
    // Separate statements fix the order, x before y, which matters when both modulators draw from
    // one random sequence.
    const double vx = ModulatorValue(s.modulators[0], index, total);
    const double x = Clamp(vx * s.xRange + s.xStart);
    const double vy = ModulatorValue(s.modulators[1], index, total);
    return {x, Clamp(vy * s.yRange + s.yStart)};
}

}  // namespace qtest
