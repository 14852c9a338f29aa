// The operator frame: the two exported entry points, the instance lifecycle
// (initialise, blocks, exit) and the block loop shared by every deliverable.
// A deliverable supplies an OperatorSpec (its hooks, log identity and state
// layout) and expands OPERATOR_EXPORTS once.
#ifndef QUADFX_FRAME_H
#define QUADFX_FRAME_H

#include <cstddef>
#include <cstdint>

#include "api/catalogue_ids.h"
#include "api/operator_api.h"

// Every InstanceState starts with these three fields.
struct FramePrefix {
    uint32_t sampleRate;    // project rate in Hz, from opGetAudioInfo
    uint32_t totalSamples;  // span length in samples
    uint32_t position;      // samples computed so far; the modulators' time base
};

// Every InstanceState ends with the four block buffers, in this order.
struct BlockBuffers {
    int16_t *outLeft;
    int16_t *outRight;
    int16_t *inLeft;
    int16_t *inRight;
};

// Frames each block buffer holds; larger host blocks run in slices of this.
constexpr uint32_t BlockCapacity = 100960;

// Codes the frame logs, at level 3, on its own failures.
enum FrameLogCode : int32_t {
    LogNoAudioInfo = 110,
    LogNoInLeft = 118,
    LogNoInRight = 119,
    LogNoOutLeft = 120,
    LogNoOutRight = 121,
    LogNoInputBlock = 125,
    LogNoOutputBlock = 133,
    LogOutputRefused = 135,
};

// The operator's part of the lifecycle, called in this order.
struct OperatorHooks {
    bool (*setUp)(void *state);   // reads the gadgets; false when an allocation failed
    bool (*design)(void *state);  // builds tables and lines; false on failure; may be null
    void (*reset)(void *state);   // configures modulators, clears running state; may be null
    // Computes outLeft/outRight[i] from inLeft/inRight[i] for i < frames,
    // stopping once position reaches totalSamples.
    void (*process)(void *state, uint32_t frames);
    // Frees what set-up and design allocated; must accept a partly built or
    // all-zero state and leave nothing to free twice. May be null.
    void (*release)(void *state);
};

// What the frame needs to know of a deliverable.
struct OperatorSpec {
    const char *source;       // log source literal, "src\\" + name
    uint32_t logFlag;         // the deliverable's log flag
    uint32_t instanceSize;    // bytes of InstanceState (descriptor tag 19)
    uint32_t buffersOffset;   // offset of the BlockBuffers inside it
    OperatorHooks hooks;
};

// Span length in samples: spanLength / spanRate first, then times the rate,
// in doubles, truncated to 64 bits and cut to the low 32. A rate of 0 gives 0.
inline uint32_t SpanSamples(uint32_t spanLength, uint32_t spanRate, uint32_t sampleRate) {
    if (spanRate == 0) return 0;
    double samples = static_cast<double>(spanLength) / static_cast<double>(spanRate);
    samples = samples * static_cast<double>(sampleRate);
    // Cannot exceed 2^48 for 32-bit lengths and 16-bit rates; guard anyway.
    if (!(samples < 18446744073709551616.0)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(samples));
}

// Samples a block of n frames computes: n, or fewer when the span ends.
inline uint32_t FramesToCompute(const FramePrefix &frame, uint32_t n) {
    if (frame.position >= frame.totalSamples) return 0;
    uint32_t left = frame.totalSamples - frame.position;
    return n < left ? n : left;
}

// Runs one OperatorAction call for the deliverable described by op.
int32_t FrameAction(const OperatorSpec &op, const OperatorCall *call);

// The descriptor words of a deliverable, in the fixed tag order.
#define OPERATOR_DESCRIPTOR_WORDS(action, version, g1, g2, g3, g4, size)                  \
    {DescriptorTag(TagConstant0),   0,                                                    \
     DescriptorTag(TagConstant1),   6,                                                    \
     DescriptorTag(TagAction),      reinterpret_cast<DescriptorWord>(&action),            \
     DescriptorTag(TagConstant13),  1,                                                    \
     DescriptorTag(TagVersion),     reinterpret_cast<DescriptorWord>(version),            \
     DescriptorTag(TagGadgetFirst + 0), reinterpret_cast<DescriptorWord>(g1),             \
     DescriptorTag(TagGadgetFirst + 1), reinterpret_cast<DescriptorWord>(g2),             \
     DescriptorTag(TagGadgetFirst + 2), reinterpret_cast<DescriptorWord>(g3),             \
     DescriptorTag(TagGadgetFirst + 3), reinterpret_cast<DescriptorWord>(g4),             \
     DescriptorTag(TagInstanceSize), (size),                                              \
     0}

// Defines the deliverable's two exports: OperatorAction runs the frame for
// op, GetOperatorInfo returns the descriptor. Gadget arguments are record
// addresses or nullptr, used slots first.
#define OPERATOR_EXPORTS(op, version, g1, g2, g3, g4)                                   \
    extern "C" __attribute__((visibility("default"))) int32_t OperatorAction(             \
        const OperatorCall *call) {                                                       \
        return FrameAction(op, call);                                                   \
    }                                                                                     \
    static const DescriptorWord kOperatorDescriptor[DescriptorWords] =                    \
        OPERATOR_DESCRIPTOR_WORDS(OperatorAction, version, g1, g2, g3, g4,                \
                                  (op).instanceSize);                                   \
    extern "C" __attribute__((visibility("default"))) const DescriptorWord *              \
    GetOperatorInfo(void) {                                                               \
        return kOperatorDescriptor;                                                       \
    }

#endif
