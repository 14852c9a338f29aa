// Test-only deliverables that misbehave, one per MISBEHAVE_* definition,
// built from this one source. Underneath each is a small well-behaved
// operator: it passes its input through with the value of its one slider
// added to every sample, so a run shows that the setting reached it.
//
//   MISBEHAVE_NONE               the well-behaved operator
//   MISBEHAVE_GUARDED_DESCRIPTOR 64 harmless descriptor words without a
//                                terminator, the 65th word unreadable
//   MISBEHAVE_NULL_DESCRIPTOR    GetOperatorInfo returns null
//   MISBEHAVE_ENDLESS_VERSION    a version text without an end, up to an
//                                unreadable page
//   MISBEHAVE_ENDLESS_CHOICE     a choice whose entry list never ends
//   MISBEHAVE_UNKNOWN_KIND       the slider's kind is 7
//   MISBEHAVE_NULL_SLOT          slot 1 empty, the slider in slot 2
//   MISBEHAVE_INSTANCE_BYTES=n   publishes n bytes of instance memory
//   MISBEHAVE_FAIL_ACTION=a      returns -1 from action a (the second block
//                                for action 3), after doing its work
//   MISBEHAVE_CRASH_BLOCK        dies of SIGSEGV in the second block
//   MISBEHAVE_RAISE_BLOCK        raises the signal numbered by the
//                                environment's MISBEHAVE_SIGNAL in the second
//                                block, as if it came from outside
//   MISBEHAVE_OVERFLOW_BLOCK     overflows its stack in the second block
//   MISBEHAVE_EXIT_BLOCK         calls exit(0) in the second block
//   MISBEHAVE_EXIT_ON_LOAD       calls exit(0) from a constructor when loaded
//   MISBEHAVE_LINGERING_THREAD   starts a thread at initialisation that runs
//                                its own code until the process ends
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "api/catalogue_ids.h"
#include "api/operator_api.h"

namespace {

struct State {
    uint32_t blocks;  // blocks processed so far
    int32_t offset;   // the slider's value, read at initialisation
};

#ifdef MISBEHAVE_INSTANCE_BYTES
constexpr DescriptorWord InstanceBytes = MISBEHAVE_INSTANCE_BYTES;
#else
constexpr DescriptorWord InstanceBytes = sizeof(State);
#endif

#ifdef MISBEHAVE_UNKNOWN_KIND
constexpr uint16_t OffsetKind = 7;
#else
constexpr uint16_t OffsetKind = GadgetSlider;
#endif

SliderGadget gOffset = {OffsetKind, kQuadechomidRearLevel, 0, kQuadechomidRearLevelUnit, 0, -100, 100, 0};

#ifdef MISBEHAVE_ENDLESS_CHOICE
// 80 entry ids before the zeros: only a host that reads on past 64 ends the list.
constexpr auto kEndlessIds = [] {
    std::array<uint32_t, 200> ids{};
    for (unsigned i = 0; i < 80; ++i) ids[i] = 6 + i % 2;
    return ids;
}();
ChoiceGadget gChoice = {GadgetChoice, kQuadorbitDirection, 0, kEndlessIds.data(), 0};
#endif

#ifdef MISBEHAVE_EXIT_ON_LOAD
__attribute__((constructor)) void LeaveOnLoad() { std::exit(0); }
#endif

#ifdef MISBEHAVE_OVERFLOW_BLOCK
// Deep enough for any stack; each frame keeps its buffer alive.
unsigned Recurse(unsigned depth) {
    volatile char buffer[4096];
    buffer[0] = static_cast<char>(depth);
    return depth > 1u << 30 ? buffer[0] : Recurse(depth + 1) + buffer[0];
}
#endif

#ifdef MISBEHAVE_LINGERING_THREAD
// Runs code of this library, and reads its data, until the process ends.
volatile unsigned long gTicks = 0;
void Linger() {
    for (;;) {
        gTicks = gTicks + 1;
        usleep(200);
    }
}
#endif

#if MISBEHAVE_FAIL_ACTION == 3 || defined(MISBEHAVE_CRASH_BLOCK)
constexpr bool MisbehavesInBlocks = true;
#else
constexpr bool MisbehavesInBlocks = false;
#endif

int16_t Clamp(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// -1 from the chosen action, after the action has done its work.
int32_t Result(uint16_t action) {
#ifdef MISBEHAVE_FAIL_ACTION
    if (action == MISBEHAVE_FAIL_ACTION) return -1;
#endif
    (void)action;
    return 0;
}

int32_t Block(const OperatorCall *call, State *s) {
    AudioBlock *in = opGetAudio(0, call->inputRef, 0);
    if (!in) return -1;
    ++s->blocks;
    const uint32_t n = in->frameCount;
    AudioBlock *out = opAllocAudio(n, sizeof(StereoFrame));
    if (!out) {
        opFreeAudio(in);
        return -1;
    }
    for (uint32_t i = 0; i < n; ++i)
        out->frames[i] = StereoFrame{Clamp(in->frames[i].left + s->offset), Clamp(in->frames[i].right + s->offset)};
    opFreeAudio(in);
#ifdef MISBEHAVE_CRASH_BLOCK
    if (s->blocks == 2) {
        // A store through a wild pointer, as a broken operator would make it.
        volatile uintptr_t wild = 16;
        *reinterpret_cast<volatile int32_t *>(wild) = 1;
    }
#endif
#ifdef MISBEHAVE_RAISE_BLOCK
    if (s->blocks == 2) {
        const char *sig = std::getenv("MISBEHAVE_SIGNAL");
        raise(sig ? std::atoi(sig) : SIGTERM);
    }
#endif
#ifdef MISBEHAVE_OVERFLOW_BLOCK
    if (s->blocks == 2) s->offset += static_cast<int32_t>(Recurse(0));
#endif
#ifdef MISBEHAVE_EXIT_BLOCK
    if (s->blocks == 2) std::exit(0);
#endif
    if (MisbehavesInBlocks && s->blocks == 2) {
        opFreeAudio(out);
        return Result(ActionProcess);
    }
    if (opPutAudio(out, 0) != 0) {
        opFreeAudio(out);
        return -1;
    }
    return 0;
}

// Bytes placed to end exactly where an inaccessible page begins, so that a
// read of one byte more faults (or is refused by a careful host).
[[maybe_unused]] const void *BeforeGuardPage(const void *bytes, size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t span = (size + page - 1) / page * page;
    void *map = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    char *guard = static_cast<char *>(map) + span;
    mprotect(guard, page, PROT_NONE);
    std::memcpy(guard - size, bytes, size);
    return guard - size;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t OperatorAction(const OperatorCall *call) {
    State *s = static_cast<State *>(call->instance);
    switch (call->action) {
        case ActionInitialise:
            if (!opGetAudioInfo()) return -1;
            std::memset(s, 0, sizeof *s);
            s->offset = gOffset.current;
#ifdef MISBEHAVE_LINGERING_THREAD
            std::thread(Linger).detach();
#endif
            return Result(ActionInitialise);
        case ActionProcess:
            return Block(call, s);
        case ActionExit:
            return Result(ActionExit);
        default:
            return 0;
    }
}

namespace {

#define MISBEHAVE_VERSION "$Id: misbehaving,v 1.0 2020/01/01 00:00:00 tests $"

#ifdef MISBEHAVE_NULL_SLOT
#define MISBEHAVE_SLOT1 0
#define MISBEHAVE_SLOT2 reinterpret_cast<DescriptorWord>(&gOffset)
#elif defined(MISBEHAVE_ENDLESS_CHOICE)
#define MISBEHAVE_SLOT1 reinterpret_cast<DescriptorWord>(&gChoice)
#define MISBEHAVE_SLOT2 0
#else
#define MISBEHAVE_SLOT1 reinterpret_cast<DescriptorWord>(&gOffset)
#define MISBEHAVE_SLOT2 0
#endif

const DescriptorWord *Descriptor() {
#if defined(MISBEHAVE_NULL_DESCRIPTOR)
    return nullptr;
#elif defined(MISBEHAVE_GUARDED_DESCRIPTOR)
    // 32 pairs of a harmless tag: a host that reads more than 64 words
    // without finding the terminator reads the guard page.
    static const DescriptorWord *words = [] {
        DescriptorWord filler[64];
        for (unsigned i = 0; i < 64; i += 2) {
            filler[i] = DescriptorTag(TagConstant13);
            filler[i + 1] = 1;
        }
        return static_cast<const DescriptorWord *>(BeforeGuardPage(filler, sizeof filler));
    }();
    return words;
#else
#ifdef MISBEHAVE_ENDLESS_VERSION
    static const DescriptorWord version = [] {
        char text[4096];
        std::memset(text, 'v', sizeof text);
        return reinterpret_cast<DescriptorWord>(BeforeGuardPage(text, sizeof text));
    }();
#else
    static const DescriptorWord version = reinterpret_cast<DescriptorWord>(MISBEHAVE_VERSION);
#endif
    static const DescriptorWord words[] = {
        DescriptorTag(TagConstant0),       0,
        DescriptorTag(TagConstant1),       6,
        DescriptorTag(TagAction),          reinterpret_cast<DescriptorWord>(&OperatorAction),
        DescriptorTag(TagConstant13),      1,
        DescriptorTag(TagVersion),         version,
        DescriptorTag(TagGadgetFirst),     MISBEHAVE_SLOT1,
        DescriptorTag(TagGadgetFirst + 1), MISBEHAVE_SLOT2,
        DescriptorTag(TagGadgetFirst + 2), 0,
        DescriptorTag(TagGadgetFirst + 3), 0,
        DescriptorTag(TagInstanceSize),    InstanceBytes,
        0};
    return words;
#endif
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const DescriptorWord *GetOperatorInfo(void) { return Descriptor(); }
