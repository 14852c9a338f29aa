// An in-process host for tests: loads a built deliverable with dlopen,
// serves its host calls through the real libfxbridge.so and liblogger.so,
// and runs one instance over a signal.
#ifndef QUADFX_TESTS_OPERATOR_RUNNER_H
#define QUADFX_TESTS_OPERATOR_RUNNER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/api/operator_api.h"

namespace qtest {

// A deliverable loaded from the build's plug-in folder (kept loaded).
struct LoadedOperator {
    std::string name;
    const DescriptorWord *descriptor = nullptr;
    OperatorActionFn action = nullptr;
    uint32_t instanceSize = 0;
    void *gadgets[GadgetSlots] = {};  // slot records, or null
};

// Loads NAME.so from the plug-in folder; fails the current test if it can't.
const LoadedOperator &LoadOperator(const std::string &name);

// The value of a descriptor tag, or 0 when absent.
DescriptorWord DescriptorValue(const LoadedOperator &op, unsigned tagNumber);

struct LogEntry {
    int32_t level;
    int32_t code;
    std::string source;
    uint32_t flag;
    std::string text;
};

struct RunOptions {
    uint32_t sampleRate = 48000;
    std::vector<uint32_t> blocks = {4096};                 // block sizes, used in a cycle
    std::vector<std::pair<unsigned, int32_t>> gadgets;     // (slot 1..4, current value)
    bool spanFromInput = true;     // choose the span so totalSamples = input frames
    uint32_t spanLength = 0;       // used when spanFromInput is false
    uint16_t spanRate = 0;
    uint32_t extraBlocks = 0;      // zero blocks fed after the input
};

struct RunResult {
    int32_t initResult = 0;
    std::vector<int32_t> blockResults;
    std::vector<StereoFrame> output;   // frames of every block the host took
    std::vector<LogEntry> logs;
    std::vector<uint8_t> stateAfterInit;  // InstanceState bytes after action 1
};

// Runs init, one action 3 per block, exit; gadget values are restored after.
RunResult RunOperator(const std::string &name, const std::vector<StereoFrame> &input,
                      const RunOptions &options = {});

// (spanLength, spanRate) whose span formula gives exactly frames at rate.
std::pair<uint32_t, uint16_t> SpanFor(uint32_t frames, uint32_t rate);

// Test signals.
std::vector<StereoFrame> RandomFrames(size_t count, uint32_t seed);
std::vector<StereoFrame> ConstantFrames(size_t count, int16_t left, int16_t right);

}  // namespace qtest

#endif
