// The binary interface between a host and an operator plug-in, laid out for
// 64-bit pointers (x86-64). Every record here is shared byte for byte with
// any host; docs/host-interface.md explains each field in prose.
#ifndef QUADFX_OPERATOR_API_H
#define QUADFX_OPERATOR_API_H

#include <cstddef>
#include <cstdint>

// ---- actions --------------------------------------------------------------

enum OperatorActionCode : uint16_t {
    ActionInitialise = 1,  // set up one instance
    ActionExit = 2,        // release one instance
    ActionProcess = 3,     // fetch, process and hand back one block
};

// ---- OperatorCall: the host's record passed to OperatorAction -------------

// Only the named fields are read; the gaps belong to the host.
struct OperatorCall {
    uint16_t action;        // offset 0: an OperatorActionCode; others are ignored
    uint8_t hostA[6];       // offset 2: host's
    uint32_t spanLength;    // offset 8: span length in host time units
    uint32_t inputRef;      // offset 12: opaque, handed back to opGetAudio
    uint8_t hostB[30];      // offset 16: host's
    uint16_t spanRate;      // offset 46: spanLength units per second
    uint8_t hostC[32];      // offset 48: host's
    void *instance;         // offset 80: the InstanceState memory
};
static_assert(offsetof(OperatorCall, action) == 0);
static_assert(offsetof(OperatorCall, spanLength) == 8);
static_assert(offsetof(OperatorCall, inputRef) == 12);
static_assert(offsetof(OperatorCall, spanRate) == 46);
static_assert(offsetof(OperatorCall, instance) == 80);
static_assert(sizeof(OperatorCall) == 80 + sizeof(void *));

// ---- audio records --------------------------------------------------------

// One stereo sample pair as the host stores it.
struct StereoFrame {
    int16_t left;   // offset 0
    int16_t right;  // offset 2
};
static_assert(sizeof(StereoFrame) == 4);

// The project's audio format; a host's record may be longer.
struct AudioInfo {
    uint16_t sampleRate;  // offset 0: project sample rate in Hz
};

// One block of frames, owned by the host.
struct AudioBlock {
    StereoFrame *frames;  // offset 0: frameCount frames
    uint32_t frameCount;  // offset 8
};
static_assert(offsetof(AudioBlock, frameCount) == sizeof(void *));

// ---- descriptor -----------------------------------------------------------

// The descriptor is an array of pointer-sized words read as (tag, value)
// pairs and ended by a single 0 word in tag position.
using DescriptorWord = uintptr_t;

constexpr DescriptorWord DescriptorTag(unsigned n) { return 0x4F504500u + n; }
enum DescriptorTagNumber : unsigned {
    TagConstant0 = 0,    // value 0, the host's
    TagConstant1 = 1,    // value 6, the host's
    TagAction = 3,       // address of OperatorAction
    TagGadgetFirst = 4,  // tags 4..7: gadget slots 1..4, a record or 0
    TagConstant13 = 13,  // value 1, the host's
    TagVersion = 16,     // address of the version text
    TagInstanceSize = 19 // bytes of InstanceState per instance
};
constexpr unsigned GadgetSlots = 4;
constexpr unsigned DescriptorWords = 21;  // ten pairs and the terminator

// ---- gadgets --------------------------------------------------------------

enum GadgetKind : uint16_t {
    GadgetChoice = 0,
    GadgetSlider = 2,
};

// A choice among catalogue entries; 24 bytes on 64-bit.
struct ChoiceGadget {
    uint16_t kind;              // offset 0: GadgetChoice
    uint16_t labelId;           // offset 2: catalogue id of the label
    uint32_t reserved;          // offset 4: 0
    const uint32_t *choiceIds;  // offset 8: entry ids, ended by 0
    uint32_t current;           // offset 16: chosen index, from 0
};
static_assert(offsetof(ChoiceGadget, choiceIds) == 8);
static_assert(offsetof(ChoiceGadget, current) == 8 + sizeof(void *));
static_assert(sizeof(ChoiceGadget) == 8 + 2 * sizeof(void *));

// An integer slider; 28 bytes on every pointer width.
struct SliderGadget {
    uint16_t kind;       // offset 0: GadgetSlider
    uint16_t labelId;    // offset 2: catalogue id of the label
    uint32_t reserved0;  // offset 4: 0
    uint32_t unitId;     // offset 8: catalogue id of the unit
    uint32_t reserved1;  // offset 12: 0
    int32_t minimum;     // offset 16
    int32_t maximum;     // offset 20
    int32_t current;     // offset 24: current value
};
static_assert(offsetof(SliderGadget, current) == 24);
static_assert(sizeof(SliderGadget) == 28);

// ---- the two exports of every deliverable ---------------------------------

extern "C" {
using GetOperatorInfoFn = const DescriptorWord *(*)();
using OperatorActionFn = int32_t (*)(const OperatorCall *call);

// ---- host functions, libfxbridge.so --------------------------------------

const AudioInfo *opGetAudioInfo(void);
AudioBlock *opGetAudio(uint32_t zero1, uint32_t inputRef, uint32_t zero2);
void opFreeAudio(AudioBlock *block);
AudioBlock *opAllocAudio(uint32_t frameCount, uint32_t frameBytes);
int32_t opPutAudio(AudioBlock *block, uint32_t zero);

// ---- host function, liblogger.so -----------------------------------------

int32_t loggerMessage(int32_t level, int32_t code, const char *source, uint32_t flag,
                      const char *text);
}

#endif
