// quadechomid: two short fixed delays, left 11 ms and right 13 ms, with a
// little cross-fed feedback. The delayed signals join their own side and,
// summed, form the rear part; the one slider sets the rear level in dB.
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "common/delay/delay.h"
#include "common/frame/frame.h"
#include "common/notation/notation.h"

namespace {

SliderGadget gRearLevel = {GadgetSlider, kQuadechomidRearLevel, 0, kQuadechomidRearLevelUnit, 0, -20, 6, -1};  // dB

// The slider's decibels as a factor, through the level notation: printed as
// "-1.0000 dB", converted, read back; so the factor carries eight decimals.
double RearLevelOf(int32_t decibels) {
    char text[NotationOutputBytes];
    char factor[NotationOutputBytes] = {};
    std::snprintf(text, sizeof text, "%-+6.4f dB", static_cast<double>(decibels));
    ConvertNotation(factor, text, Level, 0);
    return std::atof(factor);
}

bool SetUp(void *raw) {
    DelayState *state = static_cast<DelayState *>(raw);
    const double rate = state->frame.sampleRate;
    DelaySettings settings;
    settings.mix = .5;
    settings.feedback = .1;
    settings.delayLeft = rate * 11 / 1000;
    settings.delayRight = rate * 13 / 1000;
    settings.mixGain = 1.125;
    settings.centreLevel = .5;
    settings.rearLevel = RearLevelOf(gRearLevel.current);
    DelaySetUp(state, settings);
    return true;
}

constexpr OperatorSpec kEchoMid = {"src\\quadechomid", 0x00010000, sizeof(DelayState),
                                   offsetof(DelayState, buffers),
                                   {SetUp, DelayDesign, DelayReset, DelayProcess, DelayRelease}};

}  // namespace

OPERATOR_EXPORTS(kEchoMid, "$Id: quadechomid,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gRearLevel, nullptr,
                 nullptr, nullptr)
