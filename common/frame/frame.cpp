// The frame behind every deliverable's OperatorAction.
#include "common/frame/frame.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t BufferBytes = BlockCapacity * sizeof(int16_t);  // 201920

BlockBuffers &Buffers(const OperatorSpec &spec, void *state) {
    return *reinterpret_cast<BlockBuffers *>(static_cast<char *>(state) + spec.buffersOffset);
}

FramePrefix &Prefix(void *state) { return *static_cast<FramePrefix *>(state); }

int32_t Fail(const OperatorSpec &spec, int32_t code) {
    loggerMessage(3, code, spec.source, spec.logFlag, " ");
    return -1;
}

// Frees the block buffers and whatever the operator built, and clears the
// whole state so that a later exit finds nothing to free.
void ReleaseInstance(const OperatorSpec &spec, void *state) {
    BlockBuffers &buffers = Buffers(spec, state);
    std::free(buffers.inLeft);
    std::free(buffers.outLeft);
    std::free(buffers.inRight);
    std::free(buffers.outRight);
    buffers = BlockBuffers{};
    if (spec.hooks.release) spec.hooks.release(state);
    std::memset(state, 0, spec.instanceSize);
}

int32_t Initialise(const OperatorSpec &spec, const OperatorCall &call, void *state) {
    const AudioInfo *info = opGetAudioInfo();
    if (!info) {
        // The host's memory may hold anything; leave it so an exit frees nothing.
        std::memset(state, 0, spec.instanceSize);
        return Fail(spec, LogNoAudioInfo);
    }
    std::memset(state, 0, spec.instanceSize);
    FramePrefix &frame = Prefix(state);
    frame.sampleRate = info->sampleRate;
    frame.totalSamples = SpanSamples(call.spanLength, call.spanRate, frame.sampleRate);

    if (!spec.hooks.setUp(state) || (spec.hooks.design && !spec.hooks.design(state))) {
        ReleaseInstance(spec, state);
        return -1;
    }
    if (spec.hooks.reset) spec.hooks.reset(state);

    BlockBuffers &buffers = Buffers(spec, state);
    int16_t **order[4] = {&buffers.inLeft, &buffers.inRight, &buffers.outLeft, &buffers.outRight};
    const int32_t codes[4] = {LogNoInLeft, LogNoInRight, LogNoOutLeft, LogNoOutRight};
    for (int k = 0; k < 4; ++k) {
        *order[k] = static_cast<int16_t *>(std::malloc(BufferBytes));
        if (!*order[k]) {
            ReleaseInstance(spec, state);
            return Fail(spec, codes[k]);
        }
    }
    return 0;
}

void Split(const StereoFrame *frames, const BlockBuffers &buffers, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        buffers.inLeft[i] = frames[i].left;
        buffers.inRight[i] = frames[i].right;
    }
}

void Interleave(const BlockBuffers &buffers, StereoFrame *frames, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) frames[i] = StereoFrame{buffers.outLeft[i], buffers.outRight[i]};
}

// Runs the block-process hook over n buffered frames; the frames it did not
// compute (past the span's end) come out as silence.
void ProcessBuffered(const OperatorSpec &spec, void *state, uint32_t n) {
    const uint32_t before = Prefix(state).position;
    spec.hooks.process(state, n);
    const uint32_t computed = Prefix(state).position - before;
    if (computed < n) {
        BlockBuffers &buffers = Buffers(spec, state);
        std::memset(buffers.outLeft + computed, 0, (n - computed) * sizeof(int16_t));
        std::memset(buffers.outRight + computed, 0, (n - computed) * sizeof(int16_t));
    }
}

int32_t Block(const OperatorSpec &spec, const OperatorCall &call, void *state) {
    if (!Buffers(spec, state).inLeft) return -1;  // not initialised: nothing to run
    AudioBlock *input = opGetAudio(0, call.inputRef, 0);
    if (!input) return Fail(spec, LogNoInputBlock);
    const uint32_t n = input->frameCount;
    const BlockBuffers &buffers = Buffers(spec, state);
    AudioBlock *output = nullptr;

    if (n <= BlockCapacity) {
        // The output block is asked for before anything is computed, so a
        // refusal leaves the instance exactly as it was.
        Split(input->frames, buffers, n);
        opFreeAudio(input);
        output = opAllocAudio(n, sizeof(StereoFrame));
        if (!output) return Fail(spec, LogNoOutputBlock);
        ProcessBuffered(spec, state, n);
        Interleave(buffers, output->frames, n);
    } else {
        // Too large for the buffers: run it in slices, reading the input
        // block while the output block is written.
        output = opAllocAudio(n, sizeof(StereoFrame));
        if (!output) {
            opFreeAudio(input);
            return Fail(spec, LogNoOutputBlock);
        }
        for (uint32_t offset = 0; offset < n; offset += BlockCapacity) {
            const uint32_t slice = n - offset < BlockCapacity ? n - offset : BlockCapacity;
            Split(input->frames + offset, buffers, slice);
            ProcessBuffered(spec, state, slice);
            Interleave(buffers, output->frames + offset, slice);
        }
        opFreeAudio(input);
    }

    if (opPutAudio(output, 0) != 0) {
        Fail(spec, LogOutputRefused);
        opFreeAudio(output);
        return -1;
    }
    return 0;
}

}  // namespace

int32_t FrameAction(const OperatorSpec &spec, const OperatorCall *call) {
    if (!call) return -1;
    const uint16_t action = call->action;
    if (action != ActionInitialise && action != ActionExit && action != ActionProcess) return 0;
    void *state = call->instance;
    if (!state) return -1;
    switch (action) {
        case ActionInitialise: return Initialise(spec, *call, state);
        case ActionProcess: return Block(spec, *call, state);
        default: ReleaseInstance(spec, state); return 0;
    }
}
