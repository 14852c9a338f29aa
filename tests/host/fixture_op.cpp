// Small plug-ins for the host tests, one per FIXTURE_* definition: a
// well-behaved ten-frame delay (its choice swaps the channels) and variants
// with a broken descriptor, a failing start or block, rand() output on the
// left, slow blocks, input blocks it never releases, a crash in its second
// block, or a failing exit.
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>

#include "common/frame/frame.h"

namespace {

// Length of the delay in frames and of the ring that makes it, so the two can't drift apart.
constexpr uint32_t Delay = 10;

// Lives in the instance memory that the call hands over, whose size the descriptor states through
// InstanceBytes; it is cleared on ActionInitialise before the first block uses it.
struct State {
    uint32_t totalSamples;
    uint32_t position;
    uint32_t blocks;
    bool swap;
    StereoFrame ring[Delay];
};

const uint32_t kDirections[] = {kCounterclockwise, kClockwise, 0};
ChoiceGadget gDirection = {GadgetChoice, kQuadorbitDirection, 0, kDirections, 0};
#ifdef FIXTURE_BAD_KIND
// Only the first field, the gadget's kind, differs from the well-formed slider below.
SliderGadget gLevel = {1, kQuadechomidRearLevel, 0, kQuadechomidRearLevelUnit, 0, -20, 6, -1};
#else
SliderGadget gLevel = {GadgetSlider, kQuadechomidRearLevel, 0, kQuadechomidRearLevelUnit, 0, -20, 6, -1};
#endif

#if defined(FIXTURE_ZERO_SIZE)
constexpr DescriptorWord InstanceBytes = 0;
#elif defined(FIXTURE_HUGE_SIZE)
// One byte over 64 MiB: 67108864 + 1.
constexpr DescriptorWord InstanceBytes = 64u * 1024 * 1024 + 1;
#else
constexpr DescriptorWord InstanceBytes = sizeof(State);
#endif

// The code goes to the log only; the caller gets -1 whatever the reason, so a failing path can end
// in a single return.
int32_t Fail(int32_t code) {
    loggerMessage(3, code, "src\\fixture", 0x00010000, " ");
    return -1;
}

int32_t Block(const OperatorCall *call, State *s) {
    AudioBlock *in = opGetAudio(0, call->inputRef, 0);
    if (!in) return Fail(125);
    ++s->blocks;
#ifdef FIXTURE_BLOCK_FAILS
    // The counter has already been raised for this block, so the first block passes and the second
    // fails, with its input given back first.
    if (s->blocks == 2) {
        opFreeAudio(in);
        return Fail(133);
    }
#endif
#ifdef FIXTURE_SLOW
    usleep(20000);
#endif
#ifdef FIXTURE_CRASHES
    if (s->blocks == 2) raise(SIGSEGV);
#endif
    const uint32_t n = in->frameCount;
    AudioBlock *out = opAllocAudio(n, sizeof(StereoFrame));
    if (!out) {
        opFreeAudio(in);
        return Fail(133);
    }
    for (uint32_t i = 0; i < n; ++i) {
        const StereoFrame now = in->frames[i];
#ifdef FIXTURE_RANDOM
        out->frames[i] = StereoFrame{static_cast<int16_t>(std::rand() & 0x7fff), now.right};
#else
        // The slot is read before it is overwritten, so it yields the frame stored ten steps
        // earlier: at position 13, slot 3 gives back frame 3 and takes frame 13. The first ten
        // outputs are the zeros left by initialisation. Position runs on across blocks, so block
        // sizes don't affect the delay.
        StereoFrame &slot = s->ring[s->position % Delay];
        const StereoFrame delayed = slot;
        slot = now;
        out->frames[i] = s->swap ? StereoFrame{delayed.right, delayed.left} : delayed;
#endif
        ++s->position;
    }
#ifndef FIXTURE_LEAKY
    opFreeAudio(in);
#endif
    // The output is freed here only if it could not be put; after a successful put this code
    // leaves it alone.
    if (opPutAudio(out, 0) != 0) {
        opFreeAudio(out);
        return Fail(135);
    }
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t OperatorAction(const OperatorCall *call) {
    State *s = static_cast<State *>(call->instance);
    switch (call->action) {
        case ActionInitialise: {
#ifdef FIXTURE_INIT_FAILS
            return Fail(118);
#endif
            const AudioInfo *info = opGetAudioInfo();
            if (!info) return Fail(110);
            // Must come before the fields below are set, as it wipes the whole state, ring and
            // counters included.
            std::memset(s, 0, sizeof *s);
            s->totalSamples = SpanSamples(call->spanLength, call->spanRate, info->sampleRate);
            // Read once here, so a later change of the choice has no effect until the next
            // initialisation.
            s->swap = gDirection.current == 1;
            return 0;
        }
        case ActionProcess:
            return Block(call, s);
        case ActionExit:
#ifdef FIXTURE_EXIT_FAILS
            return -1;
#endif
            return 0;
        default:
            return 0;
    }
}

namespace {

const char kVersion[] = "$Id: fixture,v 1.0 2020/01/01 00:00:00 tests $";

// Tag and value alternate, ten pairs or 20 words, with addresses cast to words; the closing 0 is
// left to the arrays that use the macro.
#define FIXTURE_PAIRS                                                                          \
    DescriptorTag(TagConstant0), 0, DescriptorTag(TagConstant1), 6, DescriptorTag(TagAction),  \
        reinterpret_cast<DescriptorWord>(&OperatorAction), DescriptorTag(TagConstant13), 1,    \
        DescriptorTag(TagVersion), reinterpret_cast<DescriptorWord>(kVersion),                 \
        DescriptorTag(TagGadgetFirst), reinterpret_cast<DescriptorWord>(&gDirection),          \
        DescriptorTag(TagGadgetFirst + 1), reinterpret_cast<DescriptorWord>(&gLevel),          \
        DescriptorTag(TagGadgetFirst + 2), 0, DescriptorTag(TagGadgetFirst + 3), 0,            \
        DescriptorTag(TagInstanceSize), InstanceBytes

#ifdef FIXTURE_NO_TERMINATOR
// 32 harmless pairs push the list's end past the 64 words a host reads.
#define FILLER2 DescriptorTag(TagConstant13), 1, DescriptorTag(TagConstant13), 1
// Eight pairs, 16 words; four of these fill words 0 to 63, so the real pairs start at word 64 and
// the closing 0 is word 84.
#define FILLER8 FILLER2, FILLER2, FILLER2, FILLER2
const DescriptorWord kDescriptor[] = {FILLER8, FILLER8, FILLER8, FILLER8, FIXTURE_PAIRS, 0};
#else
const DescriptorWord kDescriptor[] = {FIXTURE_PAIRS, 0};
#endif

}  // namespace

// C linkage and default visibility keep the plain name findable in the built library.
extern "C" __attribute__((visibility("default"))) const DescriptorWord *GetOperatorInfo(void) {
    return kDescriptor;
}
