// quadechotwin: an echo with separately timed left and right delay lines and
// cross-fed feedback. The wet share also sets the output gain and the centre
// and rear levels, so one slider moves the balance between the dry front
// image and the delayed, partly rear signal.
#include <cstddef>

#include "common/delay/delay.h"
#include "common/frame/frame.h"

namespace {

// Shares in percent, delays in milliseconds.
SliderGadget gWet = {GadgetSlider, kQuadechotwinWetShare, 0, kQuadechotwinWetShareUnit, 0, 0, 100, 50};
SliderGadget gFeedback = {GadgetSlider, kQuadechotwinFeedback, 0, kQuadechotwinFeedbackUnit, 0, 5, 95, 40};
SliderGadget gDelayLeft = {GadgetSlider, kQuadechotwinLeftDelay, 0, kQuadechotwinLeftDelayUnit, 0, 5, 1000, 143};
SliderGadget gDelayRight = {GadgetSlider, kQuadechotwinRightDelay, 0, kQuadechotwinRightDelayUnit, 0, 5, 1000, 203};

bool SetUp(void *raw) {
    DelayState *state = static_cast<DelayState *>(raw);
    const double rate = state->frame.sampleRate;
    const double c = gWet.current / 100.0;
    const double e = gFeedback.current / 100.0;
    DelaySettings settings;
    settings.mix = c;
    settings.feedback = e;
    settings.delayLeft = static_cast<double>(gDelayLeft.current) * rate / 1000;
    settings.delayRight = static_cast<double>(gDelayRight.current) * rate / 1000;
    settings.mixGain = 25 * e * e * c + 1;
    settings.centreLevel = 1 - c;
    settings.rearLevel = 3 * c;
    DelaySetUp(state, settings);
    return true;
}

constexpr OperatorSpec kTwin = {"src\\quadechotwin", 0x00010000, sizeof(DelayState),
                                offsetof(DelayState, buffers),
                                {SetUp, DelayDesign, DelayReset, DelayProcess, DelayRelease}};

}  // namespace

OPERATOR_EXPORTS(kTwin, "$Id: quadechotwin,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gWet, &gFeedback,
                 &gDelayLeft, &gDelayRight)
