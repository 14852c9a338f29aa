// quadverb: a reverb with seven room presets and an amount control, encoded
// into the 4-2-4 matrix (the network is common/reverb).
#include <cstddef>

#include "common/frame/frame.h"
#include "common/reverb/reverb.h"

namespace {

const uint32_t kRoomIds[] = {kCathedral, kConcertHall, kSmallRoom, kLivingRoom, kTiledRoom, kCanyon, kEchoChamber, 0};
ChoiceGadget gRoom = {GadgetChoice, kQuadverbRoom, 0, kRoomIds, 0};
SliderGadget gAmount = {GadgetSlider, kQuadverbAmount, 0, kQuadverbAmountUnit, 0, 0, 100, 50};

bool SetUp(void *raw) { return ReverbSetUpFrom(*static_cast<ReverbState *>(raw), gRoom.current, gAmount.current); }

constexpr OperatorSpec kReverb = {
    "src\\quadverb", 0x00010000, sizeof(ReverbState), offsetof(ReverbState, buffers),
    {SetUp, ReverbDesign, ReverbReset, ReverbProcess, ReverbRelease}};

}  // namespace

OPERATOR_EXPORTS(kReverb, "$Id: quadverb,v 1.1 2018/09/13 00:00:00 Pelvarin $", &gRoom, &gAmount, nullptr,
                 nullptr)
