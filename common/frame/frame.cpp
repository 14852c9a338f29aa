// The frame behind every deliverable's OperatorAction.
#include "common/frame/frame.h"

#include <cstdlib>
#include <cstring>

#include "common/isa/lanes.h"

namespace {

constexpr size_t BufferBytes = BlockCapacity * sizeof(int16_t);  // 201920

BlockBuffers &Buffers(const OperatorSpec &op, void *state) {
    return *reinterpret_cast<BlockBuffers *>(static_cast<char *>(state) + op.buffersOffset);
}

FramePrefix &Prefix(void *state) { return *static_cast<FramePrefix *>(state); }

int32_t Fail(const OperatorSpec &op, int32_t code) {
    loggerMessage(3, code, op.source, op.logFlag, " ");
    return -1;
}

// Frees the block buffers and whatever the operator built, and clears the
// whole state so that a later exit finds nothing to free.
void ReleaseInstance(const OperatorSpec &op, void *state) {
    BlockBuffers &buffers = Buffers(op, state);
    std::free(buffers.inLeft);
    std::free(buffers.outLeft);
    std::free(buffers.inRight);
    std::free(buffers.outRight);
    buffers = BlockBuffers{};
    if (op.hooks.release) op.hooks.release(state);
    std::memset(state, 0, op.instanceSize);
}

int32_t Initialise(const OperatorSpec &op, const OperatorCall &call, void *state) {
    const AudioInfo *info = opGetAudioInfo();
    if (!info) {
        // The host's memory may hold anything; leave it so an exit frees nothing.
        std::memset(state, 0, op.instanceSize);
        return Fail(op, LogNoAudioInfo);
    }
    std::memset(state, 0, op.instanceSize);
    FramePrefix &frame = Prefix(state);
    frame.sampleRate = info->sampleRate;
    frame.totalSamples = SpanSamples(call.spanLength, call.spanRate, frame.sampleRate);

    if (!op.hooks.setUp(state) || (op.hooks.design && !op.hooks.design(state))) {
        ReleaseInstance(op, state);
        return -1;
    }
    if (op.hooks.reset) op.hooks.reset(state);

    BlockBuffers &buffers = Buffers(op, state);
    int16_t **order[4] = {&buffers.inLeft, &buffers.inRight, &buffers.outLeft, &buffers.outRight};
    const int32_t codes[4] = {LogNoInLeft, LogNoInRight, LogNoOutLeft, LogNoOutRight};
    for (int k = 0; k < 4; ++k) {
        *order[k] = static_cast<int16_t *>(std::malloc(BufferBytes));
        if (!*order[k]) {
            ReleaseInstance(op, state);
            return Fail(op, codes[k]);
        }
    }
    return 0;
}

// Eight frames at a time as vectors of samples (moves only), the rest one
// by one; built for AVX2 as well, which the process's vector set picks when
// it has it.
using Samples8 = isa::Lanes<8>::Shorts;
using Samples16 = isa::Lanes<16>::Shorts;

ISA_INLINE void SplitLanes(const StereoFrame *frames, const BlockBuffers &buffers, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Samples16 both;
        __builtin_memcpy(&both, frames + i, sizeof both);
        const Samples8 left = __builtin_shufflevector(both, both, 0, 2, 4, 6, 8, 10, 12, 14);
        const Samples8 right = __builtin_shufflevector(both, both, 1, 3, 5, 7, 9, 11, 13, 15);
        __builtin_memcpy(buffers.inLeft + i, &left, sizeof left);
        __builtin_memcpy(buffers.inRight + i, &right, sizeof right);
    }
    for (; i < n; ++i) {
        buffers.inLeft[i] = frames[i].left;
        buffers.inRight[i] = frames[i].right;
    }
}

ISA_INLINE void InterleaveLanes(const BlockBuffers &buffers, StereoFrame *frames, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Samples8 left, right;
        __builtin_memcpy(&left, buffers.outLeft + i, sizeof left);
        __builtin_memcpy(&right, buffers.outRight + i, sizeof right);
        const Samples16 both =
            __builtin_shufflevector(left, right, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
        __builtin_memcpy(frames + i, &both, sizeof both);
    }
    for (; i < n; ++i) frames[i] = StereoFrame{buffers.outLeft[i], buffers.outRight[i]};
}

ISA_TARGET_AVX2 void SplitAvx2(const StereoFrame *frames, const BlockBuffers &buffers, uint32_t n) {
    SplitLanes(frames, buffers, n);
}
ISA_TARGET_AVX2 void InterleaveAvx2(const BlockBuffers &buffers, StereoFrame *frames, uint32_t n) {
    InterleaveLanes(buffers, frames, n);
}

void Split(const StereoFrame *frames, const BlockBuffers &buffers, uint32_t n) {
    if (VectorIsaChosen() >= VectorIsaAvx2) {
        SplitAvx2(frames, buffers, n);
    } else {
        SplitLanes(frames, buffers, n);
    }
}

void Interleave(const BlockBuffers &buffers, StereoFrame *frames, uint32_t n) {
    if (VectorIsaChosen() >= VectorIsaAvx2) {
        InterleaveAvx2(buffers, frames, n);
    } else {
        InterleaveLanes(buffers, frames, n);
    }
}

// Runs the block-process hook over n buffered frames; the frames it did not
// compute (past the span's end) come out as silence.
void ProcessBuffered(const OperatorSpec &op, void *state, uint32_t n) {
    const uint32_t before = Prefix(state).position;
    op.hooks.process(state, n);
    const uint32_t computed = Prefix(state).position - before;
    if (computed < n) {
        BlockBuffers &buffers = Buffers(op, state);
        std::memset(buffers.outLeft + computed, 0, (n - computed) * sizeof(int16_t));
        std::memset(buffers.outRight + computed, 0, (n - computed) * sizeof(int16_t));
    }
}

int32_t Block(const OperatorSpec &op, const OperatorCall &call, void *state) {
    if (!Buffers(op, state).inLeft) return -1;  // not initialised: nothing to run
    AudioBlock *input = opGetAudio(0, call.inputRef, 0);
    if (!input) return Fail(op, LogNoInputBlock);
    const uint32_t n = input->frameCount;
    const BlockBuffers &buffers = Buffers(op, state);
    AudioBlock *output = nullptr;

    if (n <= BlockCapacity) {
        // The output block is asked for before anything is computed, so a
        // refusal leaves the instance exactly as it was.
        Split(input->frames, buffers, n);
        opFreeAudio(input);
        output = opAllocAudio(n, sizeof(StereoFrame));
        if (!output) return Fail(op, LogNoOutputBlock);
        ProcessBuffered(op, state, n);
        Interleave(buffers, output->frames, n);
    } else {
        // Too large for the buffers: run it in slices, reading the input
        // block while the output block is written.
        output = opAllocAudio(n, sizeof(StereoFrame));
        if (!output) {
            opFreeAudio(input);
            return Fail(op, LogNoOutputBlock);
        }
        for (uint32_t offset = 0; offset < n; offset += BlockCapacity) {
            const uint32_t slice = n - offset < BlockCapacity ? n - offset : BlockCapacity;
            Split(input->frames + offset, buffers, slice);
            ProcessBuffered(op, state, slice);
            Interleave(buffers, output->frames + offset, slice);
        }
        opFreeAudio(input);
    }

    if (opPutAudio(output, 0) != 0) {
        Fail(op, LogOutputRefused);
        opFreeAudio(output);
        return -1;
    }
    return 0;
}

}  // namespace

int32_t FrameAction(const OperatorSpec &op, const OperatorCall *call) {
    if (!call) return -1;
    const uint16_t action = call->action;
    if (action != ActionInitialise && action != ActionExit && action != ActionProcess) return 0;
    void *state = call->instance;
    if (!state) return -1;
    switch (action) {
        case ActionInitialise: return Initialise(op, *call, state);
        case ActionProcess: return Block(op, *call, state);
        default: ReleaseInstance(op, state); return 0;
    }
}
