// An in-process host for tests: loads a built deliverable with dlopen,
// serves its host calls through the real libfxbridge.so and liblogger.so,
// and runs one instance over a signal. It records every host call and every
// OperatorAction call (state before and after, the operator's allocations),
// can make each host service and each allocation of initialisation fail, and
// reports what went wrong (heap misuse, protocol misuse, instance overrun).
#ifndef QUADFX_TESTS_OPERATOR_RUNNER_H
#define QUADFX_TESTS_OPERATOR_RUNNER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/operator_api.h"
#include "tests/support/heap_watch.h"

namespace qtest {

// A deliverable loaded from the build's plug-in folder (kept loaded), or an
// in-process operator a test builds itself (fill in action and instanceSize).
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

// ---- what the host records --------------------------------------------------

enum class HostFunction : uint8_t { GetAudioInfo, GetAudio, FreeAudio, AllocAudio, PutAudio, LoggerMessage };

const char *HostFunctionName(HostFunction function);

// One call the operator made into the host.
struct HostCall {
    HostFunction function;
    size_t action = 0;      // index in RunResult::actions of the OperatorAction call it came from
    uint32_t args[3] = {};  // opGetAudio: its three; opAllocAudio: count, frame bytes; opPutAudio: its second;
                            // loggerMessage: level, code, flag
    int block = 0;          // host block id (from 1): handed out by opGetAudio/opAllocAudio (0: null),
                            // passed to opFreeAudio/opPutAudio (-1: not a block the host handed out)
    uint32_t frames = 0;    // frame count of that block
    int32_t result = 0;     // opPutAudio: its result; the getters: 1 for a record, 0 for null
};

// E.g. "opGetAudio(0,0x1234,0)=>#1[4096]", "opPutAudio(#2,0)=>0".
std::string Describe(const HostCall &call);
std::string Describe(const std::vector<HostCall> &calls);

// One OperatorAction call of a run.
struct ActionRecord {
    uint16_t action = 0;               // the action code passed
    int32_t result = 0;                // what OperatorAction returned
    size_t firstCall = 0;              // its host calls are RunResult::calls[firstCall, endCall)
    size_t endCall = 0;
    std::vector<uint8_t> stateBefore;  // InstanceState bytes (published size) before the call
    std::vector<uint8_t> stateAfter;   // and after it
    heap::ArmedActivity heap;          // the operator's heap during the call (empty without the watch)
};

// The InstanceState prefix every operator starts with.
struct StatePrefix {
    uint32_t sampleRate;
    uint32_t totalSamples;
    uint32_t position;
};
StatePrefix PrefixOf(const std::vector<uint8_t> &state);

// ---- running an instance ------------------------------------------------------

// Failures the host injects. K counts from 1 over the whole run; 0 never.
struct FaultPlan {
    bool noAudioInfo = false;     // opGetAudioInfo returns null (code 110)
    uint32_t getAudioFails = 0;   // the K-th opGetAudio returns null (125); its frames come next time
    uint32_t allocAudioFails = 0; // the K-th opAllocAudio returns null (133)
    uint32_t putRefuses = 0;      // the K-th opPutAudio refuses the block, returning 1 (135)
    uint32_t allocationFails = 0; // the K-th heap allocation attempted inside action 1 returns null
};

struct RunOptions {
    uint32_t sampleRate = 48000;
    std::vector<uint32_t> blocks = {4096};                 // block sizes, used in a cycle
    std::vector<std::pair<unsigned, int32_t>> gadgets;     // (slot 1..4, current value)
    bool spanFromInput = true;     // choose the span so totalSamples = input frames
    uint32_t spanLength = 0;       // used when spanFromInput is false
    uint16_t spanRate = 0;
    uint32_t extraBlocks = 0;      // zero blocks fed after the input
    FaultPlan faults;              // host failures to inject
    std::vector<uint16_t> actionsAfterInit;  // further action codes called once each after a successful init
    uint32_t exitCalls = 1;        // exits at the end (2: a double exit; 0: none)
    bool exitAfterFailedInit = false;  // also call the exits when init failed
    bool repeatBlockAfter133 = true;   // after a refused opAllocAudio, offer the same frames again
    bool reportFaults = true;      // fail the test for every entry of RunResult::faults
    unsigned randomSeed = 1;       // srand() before init, so the shared generator repeats
};

struct RunResult {
    int32_t initResult = 0;
    std::vector<int32_t> blockResults;
    std::vector<StereoFrame> output;   // frames of every block the host took
    std::vector<LogEntry> logs;
    std::vector<uint8_t> stateAfterInit;  // InstanceState bytes after action 1
    std::vector<ActionRecord> actions;    // every OperatorAction call, in order (init first)
    std::vector<HostCall> calls;          // every host call, in order
    std::vector<size_t> leaked;           // sizes of operator blocks still live after the run
    // What the host saw go wrong: heap faults (double or invalid frees, writes
    // past a block; "call N" is actions[N - 1]), protocol misuse, blocks left
    // unreleased, instance overrun, more than one log per call, exit failing,
    // leaks after the exit or after a failed init.
    std::vector<std::string> faults;

    std::vector<const ActionRecord *> ActionsOf(uint16_t action) const;
    std::vector<HostCall> CallsOf(const ActionRecord &record) const;
    std::vector<HostFunction> FunctionsOf(const ActionRecord &record) const;
};

// Runs init, the further actions, one action 3 per block, exit; gadget
// values are restored after.
RunResult RunOperator(const std::string &name, const std::vector<StereoFrame> &input,
                      const RunOptions &options = {});
RunResult RunLoaded(const LoadedOperator &op, const std::vector<StereoFrame> &input,
                    const RunOptions &options = {});

// Runs name over input with options, and again with the same options but
// the given host block sizes (both from the same random seed); both runs
// must start and give the same frames, one per input frame.
void ExpectSameOutputInOtherBlocks(const std::string &name, const std::vector<StereoFrame> &input,
                                   const RunOptions &options, const std::vector<uint32_t> &blocks);

// Allocations action 1 attempts, with no input (give the span in options if
// it matters); 0 when the heap is not watched (heap::Available()).
uint32_t CountInitAllocations(const std::string &name, const RunOptions &options = {});
uint32_t CountInitAllocations(const LoadedOperator &op, const RunOptions &options = {});

// One run per allocation of action 1, each making that allocation fail, with
// the exits called after the failed init (options.exitCalls of them).
struct InitFailure {
    uint32_t attempt;  // the allocation made to fail, from 1
    size_t size;       // the bytes it asked for
    RunResult run;
};
std::vector<InitFailure> FailEachInitAllocation(const std::string &name, const RunOptions &options = {});
std::vector<InitFailure> FailEachInitAllocation(const LoadedOperator &op, const RunOptions &options = {});

// Checks each run of FailEachInitAllocation: init returned -1 having made
// exactly that allocation fail and left nothing allocated; it logged the
// frame's code for a block buffer (118..121) or, for the operator's own
// allocations, at most one line; with the deliverable's source and flag
// (one blank of text); every exit after it returned 0, freed nothing and
// called no host function; the host saw no fault.
void ExpectCleanInitFailures(const std::vector<InitFailure> &failures, const std::string &source, uint32_t flag);

// The code the frame logs when the given attempt fails: 118..121 when it is
// the 1st..4th allocation of one 201920-byte block buffer, else 0 (no code of
// the frame's; the operator's own allocations log none or any one).
int32_t BufferLogCode(const std::vector<size_t> &sizes, uint32_t attempt);

// (spanLength, spanRate) whose span formula gives exactly frames at rate.
std::pair<uint32_t, uint16_t> SpanFor(uint32_t frames, uint32_t rate);

// Test signals.
std::vector<StereoFrame> RandomFrames(size_t count, uint32_t seed);
std::vector<StereoFrame> ConstantFrames(size_t count, int16_t left, int16_t right);

}  // namespace qtest

#endif
