/*
 * Runs an operator from its loaded library the way a host would and records what it does.
 * LoadOperator resolves a library once, and RunLoaded then drives initialise, process and exit
 * calls on one instance buffer. The callbacks in the server and sink tables find the current run
 * through a thread-local pointer, hand out guarded audio blocks and append each call to the
 * result. Between calls RunLoaded checks the instance canary, the blocks still out, the log count
 * and the heap watch, and gathers what it finds as fault texts. The later functions build on such
 * runs: they compare outputs across block sizes, or refuse each allocation of initialise in turn
 * and check the clean-up.
 */
#include "tests/support/operator_runner.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>

#include "common/frame/frame.h"
#include "api/host_bridge.h"
#include "tests/support/deliverables.h"

namespace qtest {

namespace {

constexpr uint8_t StateFill = 0xA5;    // the host's InstanceState and OperatorCall garbage
// As two 16-bit samples an unwritten frame reads -23131, -23131, so a gap shows up in the output
// instead of passing for silence.
constexpr uint8_t FrameFill = 0xA5;    // new output frames before the operator writes them
constexpr size_t CanaryBytes = 64;     // after the published instance size
constexpr uint8_t CanaryByte = 0x5C;
constexpr uint32_t InputRef = 0x1234;
// BufferLogCode recognises a frame buffer among the allocations by this exact byte count.
constexpr uint32_t BufferBytes = BlockCapacity * sizeof(int16_t);

// One host block. Its frames end where an inaccessible page begins, so a
// read or write past the last frame faults; released frames are unmapped.
struct HostBlock {
    // The operator is given the address of this member, and Find recognises a block by that
    // address.
    AudioBlock record{};
    int id = 0;
    bool input = false;
    // Moves from Out to Released through opFreeAudio, or from Out to Taken through an accepted
    // opPutAudio, and does not go back.
    enum State { Out, Released, Taken } state = Out;
    StereoFrame *frames = nullptr;  // what the record held when handed out
    uint32_t count = 0;
    void *map = nullptr;
    size_t mapBytes = 0;

    // Rounds the frames up to whole pages, adds one guard page and places the frames against the
    // guard. With 4096-byte pages, 1000 frames of 4 bytes take 4000 bytes: 8192 are mapped, the
    // guard starts at 4096 and the frames at offset 96. For n = 0 the mapping is the guard page
    // alone, so touching even the first frame faults.
    void Map(uint32_t n, uint8_t fill) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t bytes = static_cast<size_t>(n) * sizeof(StereoFrame);
        mapBytes = (bytes + page - 1) / page * page + page;
        map = mmap(nullptr, mapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // The callbacks test map for null and then return null to the operator, so MAP_FAILED must
        // not be left in it.
        if (map == MAP_FAILED) {
            map = nullptr;
            return;
        }
        char *guard = static_cast<char *>(map) + mapBytes - page;
        mprotect(guard, page, PROT_NONE);
        frames = reinterpret_cast<StereoFrame *>(guard - bytes);
        std::memset(frames, fill, bytes);
        count = n;
        record = AudioBlock{frames, n};
    }
    // May be called twice: the final sweep in RunLoaded goes over blocks that were already
    // released or taken.
    void Unmap() {
        if (map) munmap(map, mapBytes);
        map = nullptr;
    }
};

// Serves one run.
struct RunHost {
    AudioInfo info{};
    const std::vector<StereoFrame> *input = nullptr;
    size_t inputAt = 0;      // next input frame to hand out
    size_t blockStart = 0;   // first frame of the last input block
    uint32_t nextBlock = 0;  // frame count of the next input block
    FaultPlan plan;
    // Counts refused calls too, over the whole run. It is incremented before it is compared with
    // the plan, so a plan value of 1 refuses the first call and 0 refuses none.
    uint32_t getAudioCalls = 0;
    uint32_t allocAudioCalls = 0;
    // Counts puts of valid output blocks; a rejected pointer or an input block does not advance
    // it.
    uint32_t putCalls = 0;
    bool getRefused = false;    // in the current call
    bool allocRefused = false;  // in the current call
    size_t action = 0;          // index of the current OperatorAction call
    RunResult *result = nullptr;
    // A deque keeps its elements in place when it grows at the end. The operator holds pointers to
    // the records inside, which a growing vector would invalidate.
    std::deque<HostBlock> blocks;  // every block of the run, kept to recognise a second release

    void Fault(const std::string &what) {
        result->faults.push_back("call " + std::to_string(action + 1) + ": " + what);
    }
    // The reference points into a vector and holds until the next Record. A callback records once,
    // at its start, so it can fill in the entry as it goes.
    HostCall &Record(HostFunction function) {
        HostCall call{};
        call.function = function;
        call.action = action;
        result->calls.push_back(call);
        return result->calls.back();
    }
    // Compares addresses without reading through the pointer, so a null or foreign pointer from
    // the operator is harmless here.
    HostBlock *Find(AudioBlock *record) {
        for (HostBlock &b : blocks)
            if (&b.record == record) return &b;
        return nullptr;
    }
    // Ids start at 1, which leaves 0 in a HostCall to mean that no block was handed out.
    HostBlock &Make(uint32_t n, bool isInput) {
        blocks.emplace_back();
        HostBlock &b = blocks.back();
        b.id = static_cast<int>(blocks.size());
        b.input = isInput;
        b.Map(n, FrameFill);
        return b;
    }
    // Checks a block handed back: one the host gave out, still out, unchanged.
    HostBlock *Returned(AudioBlock *record, const char *function) {
        // The checks go from identity to state to content. The first two return null and the
        // caller then does nothing with the block. A changed record is reported but the block is
        // still returned, because the callers work from the host's own frames and count and not
        // from the record.
        HostBlock *b = Find(record);
        if (!b) {
            Fault(std::string(function) + " of a pointer the host never handed out");
            return nullptr;
        }
        if (b->state != HostBlock::Out) {
            Fault(std::string(function) + " of block #" + std::to_string(b->id) + ", already " +
                  (b->state == HostBlock::Released ? "released" : "taken"));
            return nullptr;
        }
        if (b->record.frames != b->frames || b->record.frameCount != b->count)
            Fault(std::string(function) + " of block #" + std::to_string(b->id) + " whose record was changed");
        return b;
    }
};

// The callbacks ignore their context argument and reach the run through this pointer. RunLoaded
// sets it before the first call and clears it after the last, so they work just on the thread that
// runs the operator.
thread_local RunHost *tHost = nullptr;

// A crash inside an operator call names the call and the damaged red zones
// before the process dies of the same signal.
char gCrashLine[160];
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

// Runs in a signal handler, so it writes text that was formatted beforehand and allocates nothing.
// With the default action restored, the raised signal is delivered once the handler returns and
// ends the process with the original signal.
void OnCrash(int signal) {
    if (write(2, gCrashLine, strnlen(gCrashLine, sizeof gCrashLine)) >= 0) heap::WriteDamage(2);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Installs OnCrash for one operator call (only where the heap is watched:
// a sanitizer's own handler reports better).
class CrashReport {
public:
    // The crash line is formatted here, before the call, because formatting inside the handler
    // would not be signal-safe. The previous handlers are saved for the destructor.
    CrashReport(const std::string &name, size_t call, uint16_t action) {
        if (!heap::Available()) return;
        std::snprintf(gCrashLine, sizeof gCrashLine, "%s crashed in call %zu (action %u)\n", name.c_str(), call,
                      static_cast<unsigned>(action));
        struct sigaction crash {};
        crash.sa_handler = OnCrash;
        sigemptyset(&crash.sa_mask);
        for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &crash, &saved_[i]);
        installed_ = true;
    }
    ~CrashReport() {
        if (!installed_) return;
        for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &saved_[i], nullptr);
    }

private:
    bool installed_ = false;
    struct sigaction saved_[std::size(kCrashSignals)] {};
};

const AudioInfo *GetInfo(void *) {
    // Recording a call may grow a vector. Without this scope that growth would count as an
    // allocation attempt of the operator and shift the attempt chosen to fail. The same holds for
    // the other callbacks.
    heap::HostScope scope;
    RunHost &h = *tHost;
    HostCall &call = h.Record(HostFunction::GetAudioInfo);
    call.result = h.plan.noAudioInfo ? 0 : 1;
    return h.plan.noAudioInfo ? nullptr : &h.info;
}

// Serves the next nextBlock frames of the input. A refused call leaves inputAt alone, so RunLoaded
// can offer the same frames again; a second successful call within one process call would get the
// frames that follow.
AudioBlock *GetAudio(void *, uint32_t zero1, uint32_t inputRef, uint32_t zero2) {
    heap::HostScope scope;
    RunHost &h = *tHost;
    HostCall &call = h.Record(HostFunction::GetAudio);
    call.args[0] = zero1;
    call.args[1] = inputRef;
    call.args[2] = zero2;
    if (zero1 != 0 || inputRef != InputRef || zero2 != 0) h.Fault("opGetAudio with arguments other than (0, inputRef, 0)");
    if (++h.getAudioCalls == h.plan.getAudioFails) {
        h.getRefused = true;
        return nullptr;
    }
    const uint32_t n = h.nextBlock;
    HostBlock &block = h.Make(n, true);
    if (!block.map) return nullptr;
    // Remembered before the copy advances inputAt, so that RunLoaded can rewind when the output
    // block is refused.
    h.blockStart = h.inputAt;
    // Past the end of the input the frames are silence, which is what the extra blocks consist of.
    for (uint32_t i = 0; i < n; ++i, ++h.inputAt)
        block.frames[i] = h.inputAt < h.input->size() ? (*h.input)[h.inputAt] : StereoFrame{0, 0};
    HostCall &done = h.result->calls.back();
    done.block = block.id;
    done.frames = n;
    done.result = 1;
    return &block.record;
}

void FreeAudio(void *, AudioBlock *record) {
    heap::HostScope scope;
    RunHost &h = *tHost;
    HostCall &call = h.Record(HostFunction::FreeAudio);
    // Stays -1 when the pointer is rejected, which Describe prints as a question mark.
    call.block = -1;
    HostBlock *b = h.Returned(record, "opFreeAudio");
    if (!b) return;
    call.block = b->id;
    call.frames = b->count;
    b->state = HostBlock::Released;
    b->Unmap();
}

AudioBlock *AllocAudio(void *, uint32_t n, uint32_t frameBytes) {
    heap::HostScope scope;
    RunHost &h = *tHost;
    HostCall &call = h.Record(HostFunction::AllocAudio);
    call.args[0] = n;
    call.args[1] = frameBytes;
    if (frameBytes != sizeof(StereoFrame)) h.Fault("opAllocAudio with a frame size other than 4");
    if (++h.allocAudioCalls == h.plan.allocAudioFails) {
        h.allocRefused = true;
        return nullptr;
    }
    HostBlock &block = h.Make(n, false);
    if (!block.map) return nullptr;
    HostCall &done = h.result->calls.back();
    done.block = block.id;
    done.frames = n;
    done.result = 1;
    return &block.record;
}

// Returns 0 when the frames are taken, 1 when the plan refuses them and -1 for an unknown, already
// returned or input block. After a refusal the block is still Out, so the operator has to free it
// or RunLoaded reports it as neither released nor taken.
int32_t PutAudio(void *, AudioBlock *record, uint32_t zero) {
    heap::HostScope scope;
    RunHost &h = *tHost;
    HostCall &call = h.Record(HostFunction::PutAudio);
    call.args[0] = zero;
    call.block = -1;
    call.result = -1;
    if (zero != 0) h.Fault("opPutAudio with a second argument other than 0");
    HostBlock *b = h.Returned(record, "opPutAudio");
    if (!b) return -1;
    call.block = b->id;
    call.frames = b->count;
    if (b->input) {
        h.Fault("opPutAudio of input block #" + std::to_string(b->id));
        return -1;
    }
    if (++h.putCalls == h.plan.putRefuses) {
        h.result->calls.back().result = 1;
        return 1;
    }
    auto &out = h.result->output;
    // Copied before Unmap, since the frames are gone afterwards. Blocks join the output in the
    // order they are put.
    out.insert(out.end(), b->frames, b->frames + b->count);
    b->state = HostBlock::Taken;
    b->Unmap();
    h.result->calls.back().result = 0;
    return 0;
}

void Log(void *, int32_t level, int32_t code, const char *source, uint32_t flag, const char *text) {
    heap::HostScope scope;
    RunHost &h = *tHost;
    HostCall &call = h.Record(HostFunction::LoggerMessage);
    call.args[0] = static_cast<uint32_t>(level);
    call.args[1] = static_cast<uint32_t>(code);
    call.args[2] = flag;
    h.result->logs.push_back({level, code, source ? source : "", flag, text ? text : ""});
}

const FxBridgeServer kServer = {nullptr, GetInfo, GetAudio, FreeAudio, AllocAudio, PutAudio};
const LoggerSink kSink = {nullptr, Log};

// Reads the kind from the first 16 bits of the record and treats whatever is not a slider as a
// choice. The pointer leads into the library's own record, so a write lasts beyond the run unless
// it is undone. The argument must not be null.
int32_t *GadgetCurrent(void *gadget) {
    const uint16_t kind = *static_cast<const uint16_t *>(gadget);
    if (kind == GadgetSlider) return &static_cast<SliderGadget *>(gadget)->current;
    return reinterpret_cast<int32_t *>(&static_cast<ChoiceGadget *>(gadget)->current);
}

}  // namespace

const char *HostFunctionName(HostFunction function) {
    switch (function) {
        case HostFunction::GetAudioInfo: return "opGetAudioInfo";
        case HostFunction::GetAudio: return "opGetAudio";
        case HostFunction::FreeAudio: return "opFreeAudio";
        case HostFunction::AllocAudio: return "opAllocAudio";
        case HostFunction::PutAudio: return "opPutAudio";
        case HostFunction::LoggerMessage: return "loggerMessage";
    }
    return "?";
}

std::string Describe(const HostCall &c) {
    char text[160];
    // A positive id prints as #3, 0 as null for a refused or failed request, and -1 as ? for a
    // pointer the host did not accept.
    auto block = [](int id) { return id > 0 ? "#" + std::to_string(id) : id == 0 ? std::string("null") : std::string("?"); };
    switch (c.function) {
        case HostFunction::GetAudioInfo:
            std::snprintf(text, sizeof text, "opGetAudioInfo()=>%s", c.result ? "info" : "null");
            break;
        case HostFunction::GetAudio:
            std::snprintf(text, sizeof text, "opGetAudio(%u,%#x,%u)=>%s[%u]", c.args[0], c.args[1], c.args[2],
                          block(c.block).c_str(), c.frames);
            break;
        case HostFunction::FreeAudio:
            std::snprintf(text, sizeof text, "opFreeAudio(%s)", block(c.block).c_str());
            break;
        case HostFunction::AllocAudio:
            std::snprintf(text, sizeof text, "opAllocAudio(%u,%u)=>%s", c.args[0], c.args[1], block(c.block).c_str());
            break;
        case HostFunction::PutAudio:
            std::snprintf(text, sizeof text, "opPutAudio(%s,%u)=>%d", block(c.block).c_str(), c.args[0], c.result);
            break;
        case HostFunction::LoggerMessage:
            // Level and code were stored unsigned in args; casting back makes negative values
            // print as such. The dots stand for the source, and the message text is left out.
            std::snprintf(text, sizeof text, "loggerMessage(%d,%d,...,%#x)", static_cast<int32_t>(c.args[0]),
                          static_cast<int32_t>(c.args[1]), c.args[2]);
            break;
    }
    return text;
}

std::string Describe(const std::vector<HostCall> &calls) {
    std::string text;
    for (const HostCall &c : calls) text += (text.empty() ? "" : " ") + Describe(c);
    return text;
}

// A state shorter than the prefix gives a zeroed prefix rather than a partial one.
StatePrefix PrefixOf(const std::vector<uint8_t> &state) {
    StatePrefix prefix{};
    if (state.size() >= sizeof prefix) std::memcpy(&prefix, state.data(), sizeof prefix);
    return prefix;
}

std::vector<const ActionRecord *> RunResult::ActionsOf(uint16_t action) const {
    std::vector<const ActionRecord *> found;
    for (const ActionRecord &a : actions)
        if (a.action == action) found.push_back(&a);
    return found;
}

// The record holds a half-open range of indices into calls: firstCall 3 and endCall 5 give calls 3
// and 4, and equal indices give none.
std::vector<HostCall> RunResult::CallsOf(const ActionRecord &record) const {
    return {calls.begin() + static_cast<long>(record.firstCall), calls.begin() + static_cast<long>(record.endCall)};
}

std::vector<HostFunction> RunResult::FunctionsOf(const ActionRecord &record) const {
    std::vector<HostFunction> functions;
    for (const HostCall &c : CallsOf(record)) functions.push_back(c.function);
    return functions;
}

// Each library is loaded once and stays loaded, because the descriptor and gadget pointers lead
// into it. A failed load is cached as well: its action stays null, and RunLoaded then reports the
// operator as not runnable.
const LoadedOperator &LoadOperator(const std::string &name) {
    static std::map<std::string, LoadedOperator> loaded;
    auto found = loaded.find(name);
    if (found != loaded.end()) return found->second;
    LoadedOperator op;
    op.name = name;
    const std::string path = PluginPath(name);
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a call. RTLD_LOCAL
    // keeps the entry points, which have the same names in each library, out of the global symbol
    // scope.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << "cannot load " << path << ": " << dlerror();
    if (handle) {
        auto info = reinterpret_cast<GetOperatorInfoFn>(dlsym(handle, "GetOperatorInfo"));
        op.action = reinterpret_cast<OperatorActionFn>(dlsym(handle, "OperatorAction"));
        op.descriptor = info ? info() : nullptr;
        // Needs op.descriptor, set just above. Without a descriptor the size is 0, which RunLoaded
        // rejects.
        op.instanceSize = static_cast<uint32_t>(DescriptorValue(op, TagInstanceSize));
        for (unsigned slot = 0; slot < GadgetSlots; ++slot)
            op.gadgets[slot] = reinterpret_cast<void *>(DescriptorValue(op, TagGadgetFirst + slot));
    }
    return loaded.emplace(name, op).first->second;
}

// Walks pairs of tag word and value until a zero tag, or for at most 32 pairs. The first match
// wins. A missing tag gives 0, the same as a tag whose value is 0.
DescriptorWord DescriptorValue(const LoadedOperator &op, unsigned tagNumber) {
    if (!op.descriptor) return 0;
    for (unsigned i = 0; i + 1 < 64 && op.descriptor[i] != 0; i += 2)
        if (op.descriptor[i] == DescriptorTag(tagNumber)) return op.descriptor[i + 1];
    return 0;
}

// Inverts SpanSamples by trying the 16 lengths from frames to frames + 15 and taking the first
// that gives the wanted count. When none fits, the test fails and the frame count itself serves as
// the length.
std::pair<uint32_t, uint16_t> SpanFor(uint32_t frames, uint32_t rate) {
    const uint16_t spanRate = static_cast<uint16_t>(rate);
    for (uint32_t length = frames; length < frames + 16; ++length)
        if (SpanSamples(length, spanRate, rate) == frames) return {length, spanRate};
    ADD_FAILURE() << "no span length gives " << frames << " frames at " << rate;
    return {frames, spanRate};
}

RunResult RunOperator(const std::string &name, const std::vector<StereoFrame> &input,
                      const RunOptions &options) {
    return RunLoaded(LoadOperator(name), input, options);
}

// Runs the same input twice, differing just in the block sizes. Both outputs must be as long as
// the input, which also keeps the indexing below in range.
void ExpectSameOutputInOtherBlocks(const std::string &name, const std::vector<StereoFrame> &input,
                                   const RunOptions &options, const std::vector<uint32_t> &blocks) {
    RunOptions split = options;
    split.blocks = blocks;
    const RunResult a = RunOperator(name, input, options);
    const RunResult b = RunOperator(name, input, split);
    ASSERT_EQ(a.initResult, 0) << name;
    ASSERT_EQ(b.initResult, 0) << name;
    ASSERT_EQ(a.output.size(), input.size()) << name;
    ASSERT_EQ(b.output.size(), input.size()) << name;
    for (size_t i = 0; i < input.size(); ++i) {
        ASSERT_EQ(a.output[i].left, b.output[i].left) << name << " at " << i;
        ASSERT_EQ(a.output[i].right, b.output[i].right) << name << " at " << i;
    }
}

// Sets up host, gadgets and instance, runs initialise, the process calls and the exits inside one
// heap session, then undoes the set-up. Faults are collected on the way and turned into test
// failures at the end, so a caller can switch reportFaults off and inspect them itself.
RunResult RunLoaded(const LoadedOperator &op, const std::vector<StereoFrame> &input, const RunOptions &options) {
    RunResult result;
    if (!op.action || op.instanceSize == 0) {
        ADD_FAILURE() << op.name << " is not runnable";
        return result;
    }
    // The gadget values belong to the cached library. They are put back at the end, or the next
    // run of this operator would start with the values of this one.
    int32_t saved[GadgetSlots] = {};
    for (unsigned slot = 0; slot < GadgetSlots; ++slot)
        if (op.gadgets[slot]) saved[slot] = *GadgetCurrent(op.gadgets[slot]);
    // Slots count from 1 in the options and from 0 in op.gadgets.
    for (auto [slot, value] : options.gadgets) {
        EXPECT_TRUE(slot >= 1 && slot <= GadgetSlots && op.gadgets[slot - 1]) << "no gadget " << slot;
        if (slot >= 1 && slot <= GadgetSlots && op.gadgets[slot - 1]) *GadgetCurrent(op.gadgets[slot - 1]) = value;
    }

    RunHost host;
    host.info.sampleRate = static_cast<uint16_t>(options.sampleRate);
    host.input = &input;
    host.plan = options.faults;
    host.result = &result;
    tHost = &host;
    const FxBridgeServer *previousServer = fxbridgeBind(&kServer);
    const LoggerSink *previousSink = loggerBind(&kSink);

    std::vector<uint8_t> instance(op.instanceSize + CanaryBytes, CanaryByte);
    // Starting from garbage shows up an initialise that relies on zeroed memory. The bytes after
    // the instance keep the canary value.
    std::memset(instance.data(), StateFill, op.instanceSize);
    OperatorCall call;
    // Fields not set below keep the fill. The same OperatorCall serves the whole run; act changes
    // just its action.
    std::memset(&call, StateFill, sizeof call);
    call.instance = instance.data();
    call.inputRef = InputRef;
    if (options.spanFromInput) {
        auto [length, rate] = SpanFor(static_cast<uint32_t>(input.size()), options.sampleRate);
        call.spanLength = length;
        call.spanRate = rate;
    } else {
        call.spanLength = options.spanLength;
        call.spanRate = options.spanRate;
    }

    const auto state = [&] { return std::vector<uint8_t>(instance.begin(), instance.begin() + op.instanceSize); };
    // Makes one operator call and records it: state before and after, the range of host calls,
    // heap activity and result. The copies and checks lie outside Arm and Disarm, so their
    // allocations are not taken for the operator's.
    const auto act = [&](uint16_t action) {
        ActionRecord record;
        record.action = action;
        record.stateBefore = state();
        record.firstCall = result.calls.size();
        host.action = result.actions.size();
        host.getRefused = host.allocRefused = false;
        const size_t logsBefore = result.logs.size();
        call.action = action;
        {
            // Lives in a scope of its own around Arm and Disarm, so the crash handlers are in
            // place for the operator's code and gone before the checks.
            CrashReport report(op.name, result.actions.size() + 1, action);
            // The planned allocation failure applies to initialise; other actions arm with 0,
            // which refuses nothing.
            heap::Arm(action == ActionInitialise ? options.faults.allocationFails : 0);
            record.result = op.action(&call);
            record.heap = heap::Disarm();
        }
        record.stateAfter = state();
        record.endCall = result.calls.size();
        for (const std::string &fault : record.heap.faults) result.faults.push_back(fault);
        for (size_t i = op.instanceSize; i < instance.size(); ++i) {
            if (instance[i] != CanaryByte) {
                host.Fault("the operator wrote past the published instance size");
                // Painting the canary again ties the next report to the call that causes it.
                std::fill(instance.begin() + op.instanceSize, instance.end(), CanaryByte);
                break;
            }
        }
        // Looks at the blocks of the whole run, so one that stays out is reported again after each
        // later call.
        for (const HostBlock &b : host.blocks)
            if (b.state == HostBlock::Out)
                host.Fault("block #" + std::to_string(b.id) + (b.input ? " (input)" : " (output)") +
                           " neither released nor taken");
        if (result.logs.size() > logsBefore + 1) host.Fault("more than one log line");
        if (record.result != 0 && record.result != -1) host.Fault("result " + std::to_string(record.result));
        if (action == ActionExit && record.result != 0) host.Fault("exit returned " + std::to_string(record.result));
        result.actions.push_back(std::move(record));
        // The record has been moved from, so the result is read from the stored copy.
        return result.actions.back().result;
    };

    // Restarts the heap watch's call numbers. Each act arms once, so call 3 in a heap fault is the
    // same call as call 3 in a host fault.
    heap::BeginSession();
    std::srand(options.randomSeed);
    result.initResult = act(ActionInitialise);
    result.stateAfterInit = state();
    if (result.initResult == 0) {
        for (uint16_t action : options.actionsAfterInit) act(action);
        const size_t total = input.size();
        size_t fed = 0;
        size_t extra = 0;
        // Cycles through the block sizes and cuts the last input block to what is left. With 1000
        // input frames and sizes 300 and 200 the calls get 300, 200, 300 and 200 frames; one extra
        // block then gets 300 frames of silence. A failing process result is recorded and does not
        // stop the loop.
        for (size_t b = 0; fed < total || extra < options.extraBlocks;) {
            uint32_t n = options.blocks[b % options.blocks.size()];
            const bool isExtra = fed >= total;
            if (!isExtra && n > total - fed) n = static_cast<uint32_t>(total - fed);
            if (n == 0 && !isExtra && options.blocks.size() == 1) break;  // a lone 0 never ends
            host.nextBlock = n;
            result.blockResults.push_back(act(ActionProcess));
            // A block the operator never got (125), or whose output it could
            // not get (133), is offered again.
            if (host.getRefused) continue;
            // With the option off, the block counts as fed although its output was lost, and the
            // run goes on with the next frames.
            if (host.allocRefused && options.repeatBlockAfter133) {
                // opGetAudio has already moved past the block. For a block of 512 frames starting
                // at 512 this goes from 1024 back to 512.
                host.inputAt = host.blockStart;
                continue;
            }
            fed += n;
            if (isExtra) ++extra;
            ++b;
        }
    }
    if (result.initResult == 0 || options.exitAfterFailedInit)
        for (uint32_t k = 0; k < options.exitCalls; ++k) act(ActionExit);

    const bool exited = !result.ActionsOf(ActionExit).empty();
    if (heap::Available() && result.initResult != 0 && result.actions[0].heap.liveAfter != 0)
        result.faults.push_back("call 1: failed init left " + std::to_string(result.actions[0].heap.liveAfter) +
                                " blocks allocated");
    heap::SessionEnd end = heap::EndSession();
    result.leaked = end.leaked;
    for (const std::string &fault : end.faults) result.faults.push_back(fault);
    // Blocks still live count as a fault just when an exit was called; otherwise they are merely
    // listed in leaked.
    if (exited && !result.leaked.empty())
        result.faults.push_back("after the exit " + std::to_string(result.leaked.size()) + " blocks are still allocated");

    fxbridgeBind(previousServer);
    loggerBind(previousSink);
    tHost = nullptr;
    // Frees blocks the operator kept; for the others Unmap does nothing.
    for (HostBlock &b : host.blocks) b.Unmap();
    for (unsigned slot = 0; slot < GadgetSlots; ++slot)
        if (op.gadgets[slot]) *GadgetCurrent(op.gadgets[slot]) = saved[slot];
    if (options.reportFaults)
        for (const std::string &fault : result.faults) ADD_FAILURE() << op.name << ": " << fault;
    return result;
}

uint32_t CountInitAllocations(const std::string &name, const RunOptions &options) {
    return CountInitAllocations(LoadOperator(name), options);
}

// Runs with empty input, so no process call is made unless extra blocks are asked for, and reads
// the attempts of the initialise call. Gives 0 when the heap is not watched, and
// FailEachInitAllocation then returns an empty list.
uint32_t CountInitAllocations(const LoadedOperator &op, const RunOptions &options) {
    if (!heap::Available()) return 0;
    RunResult run = RunLoaded(op, {}, options);
    return run.actions.empty() ? 0 : run.actions[0].heap.attempts;
}

std::vector<InitFailure> FailEachInitAllocation(const std::string &name, const RunOptions &options) {
    return FailEachInitAllocation(LoadOperator(name), options);
}

// Counts the attempts of one run, then repeats it with attempt 1, 2 and so on refused: a count of
// 3 gives three more runs. This relies on initialise allocating in the same order each time. Exit
// is called after the failure so that its behaviour can be checked too.
std::vector<InitFailure> FailEachInitAllocation(const LoadedOperator &op, const RunOptions &options) {
    std::vector<InitFailure> failures;
    const uint32_t count = CountInitAllocations(op, options);
    for (uint32_t k = 1; k <= count; ++k) {
        RunOptions failing = options;
        failing.faults.allocationFails = k;
        failing.exitAfterFailedInit = true;
        RunResult run = RunLoaded(op, {}, failing);
        const std::vector<size_t> &sizes = run.actions[0].heap.sizes;
        // The watch keeps a limited number of sizes, so a later attempt is listed with size 0.
        // Braced initialisers are evaluated left to right, so the size is read before run is moved
        // away.
        failures.push_back({k, k <= sizes.size() ? sizes[k - 1] : 0, std::move(run)});
    }
    return failures;
}

// Expects initialise to return -1 with nothing left allocated, and the exits after it to succeed
// without freeing a block or calling the host. The runs must contain an exit, as those from
// FailEachInitAllocation do when exitCalls is at least 1.
void ExpectCleanInitFailures(const std::vector<InitFailure> &failures, const std::string &source, uint32_t flag) {
    for (const InitFailure &failure : failures) {
        SCOPED_TRACE("allocation " + std::to_string(failure.attempt) + " of " + std::to_string(failure.size) +
                     " bytes");
        const RunResult &run = failure.run;
        ASSERT_FALSE(run.actions.empty());
        const ActionRecord &init = run.actions[0];
        EXPECT_EQ(run.initResult, -1);
        EXPECT_EQ(init.heap.refused, failure.attempt);
        EXPECT_EQ(init.heap.liveAfter, 0u);
        const int32_t code = BufferLogCode(init.heap.sizes, failure.attempt);
        if (code) {
            EXPECT_EQ(run.logs.size(), 1u);
        } else {
            EXPECT_LE(run.logs.size(), 1u);  // the frame defines no code for the operator's own allocations
        }
        for (const LogEntry &log : run.logs) {
            EXPECT_EQ(log.level, 3);
            if (code) {
                EXPECT_EQ(log.code, code);
            }
            EXPECT_EQ(log.source, source);
            EXPECT_EQ(log.flag, flag);
            EXPECT_EQ(log.text, " ");
        }
        const auto exits = run.ActionsOf(ActionExit);
        EXPECT_FALSE(exits.empty());
        for (const ActionRecord *exit : exits) {
            EXPECT_EQ(exit->result, 0);
            EXPECT_EQ(exit->heap.frees, 0u);
            EXPECT_EQ(exit->endCall, exit->firstCall);
        }
        EXPECT_TRUE(run.leaked.empty());
        EXPECT_TRUE(run.faults.empty());
    }
}

// Gives the log code expected when this attempt is refused, or 0 when none is defined. The first
// four attempts of BufferBytes map to four consecutive codes from LogNoInLeft. With sizes 64,
// BufferBytes, BufferBytes, refusing attempt 3 gives LogNoInLeft + 1 and refusing attempt 1 gives
// 0. The refused attempt is in sizes too, as the watch notes the size before refusing.
int32_t BufferLogCode(const std::vector<size_t> &sizes, uint32_t attempt) {
    if (attempt == 0 || attempt > sizes.size() || sizes[attempt - 1] != BufferBytes) return 0;
    int32_t before = 0;
    for (uint32_t i = 0; i + 1 < attempt; ++i)
        if (sizes[i] == BufferBytes) ++before;
    return before < 4 ? LogNoInLeft + before : 0;
}

// The same seed gives the same frames within one build of the standard library. Samples cover the
// full 16-bit range, with -32768 included.
std::vector<StereoFrame> RandomFrames(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<StereoFrame> frames(count);
    for (auto &f : frames) f = {static_cast<int16_t>(sample(generator)), static_cast<int16_t>(sample(generator))};
    return frames;
}

std::vector<StereoFrame> ConstantFrames(size_t count, int16_t left, int16_t right) {
    return std::vector<StereoFrame>(count, StereoFrame{left, right});
}

}  // namespace qtest
