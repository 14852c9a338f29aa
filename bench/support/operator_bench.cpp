#include "bench/support/operator_bench.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "common/frame/frame.h"
#include "api/host_bridge.h"
#include "common/isa/isa.h"

namespace qbench {

namespace {

// A host that streams one prepared signal and discards the output.
struct StreamHost {
    AudioInfo info{};
    const std::vector<StereoFrame> *signal = nullptr;
    size_t at = 0;
    uint32_t block = 4096;
    AudioBlock input{};
    AudioBlock output{};
    std::vector<StereoFrame> outFrames;
    std::vector<StereoFrame> inFrames;
};

// The callbacks ignore their context argument and find the host here, so they must run on the
// thread that set it.
thread_local StreamHost *tHost = nullptr;

const AudioInfo *Info(void *) { return &tHost->info; }
AudioBlock *Get(void *, uint32_t, uint32_t, uint32_t) {
    StreamHost &h = *tHost;
    // The last block is cut to what remains: 480000 frames in blocks of 4096 give 117 full blocks
    // and one of 768. Once the signal is used up, the block has length 0.
    const size_t left = h.signal->size() - h.at;
    const uint32_t n = static_cast<uint32_t>(left < h.block ? left : h.block);
    // The operator gets a copy, so writing into its input cannot alter the signal that later
    // iterations replay.
    h.inFrames.assign(h.signal->begin() + static_cast<long>(h.at), h.signal->begin() + static_cast<long>(h.at + n));
    h.at += n;
    h.input = AudioBlock{h.inFrames.data(), n};
    return &h.input;
}
// Nothing to release: both blocks and their frames belong to the StreamHost.
void Free(void *, AudioBlock *) {}
AudioBlock *Alloc(void *, uint32_t n, uint32_t) {
    // The vector is reused, so a block's frames stay valid only until the next Alloc.
    tHost->outFrames.resize(n);
    tHost->output = AudioBlock{tHost->outFrames.data(), n};
    return &tHost->output;
}
int32_t Put(void *, AudioBlock *, uint32_t) { return 0; }
void Log(void *, int32_t, int32_t code, const char *source, uint32_t, const char *) {
    std::fprintf(stderr, "operator %s logged %d\n", source, code);
}
const FxBridgeServer kServer = {nullptr, Info, Get, Free, Alloc, Put};
const LoggerSink kSink = {nullptr, Log};

struct Loaded {
    OperatorActionFn action = nullptr;
    uint32_t instanceSize = 0;
    void *gadgets[GadgetSlots] = {};
};

Loaded Load(const std::string &name) {
    Loaded l;
    const std::string path = std::string(QUADFX_PLUGIN_DIR) + "/" + name + ".so";
    // The handle is never closed, because the action and gadget pointers returned from here point
    // into the loaded library.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return l;
    auto info = reinterpret_cast<GetOperatorInfoFn>(dlsym(handle, "GetOperatorInfo"));
    l.action = reinterpret_cast<OperatorActionFn>(dlsym(handle, "OperatorAction"));
    const DescriptorWord *d = info ? info() : nullptr;
    // The descriptor is read as tag and value pairs up to a zero tag, within 64 words at most, so
    // the last pair read is words 62 and 63.
    for (unsigned i = 0; d && i + 1 < 64 && d[i] != 0; i += 2) {
        if (d[i] == DescriptorTag(TagInstanceSize)) l.instanceSize = static_cast<uint32_t>(d[i + 1]);
        for (unsigned s = 0; s < GadgetSlots; ++s)
            if (d[i] == DescriptorTag(TagGadgetFirst + s)) l.gadgets[s] = reinterpret_cast<void *>(d[i + 1]);
    }
    return l;
}

void SetGadget(void *gadget, int32_t value) {
    // A gadget's leading 16-bit word tells its kind; whatever is not a slider is written as a
    // choice.
    if (*static_cast<uint16_t *>(gadget) == GadgetSlider)
        static_cast<SliderGadget *>(gadget)->current = value;
    else
        static_cast<ChoiceGadget *>(gadget)->current = static_cast<uint32_t>(value);
}

void RunCase(benchmark::State &state, const OperatorBenchCase &c) {
    const Loaded op = Load(c.op);
    if (!op.action) {
        state.SkipWithError(("cannot load " + c.op).c_str());
        return;
    }
    // Slots count from 1 while the array counts from 0; a slot out of range or without a gadget is
    // skipped.
    for (auto [slot, value] : c.gadgets)
        if (slot >= 1 && slot <= GadgetSlots && op.gadgets[slot - 1]) SetGadget(op.gadgets[slot - 1], value);

    const size_t frames = static_cast<size_t>(c.seconds * c.sampleRate);
    std::vector<StereoFrame> signal(frames, StereoFrame{0, 0});
    if (!c.silence) {
        // The fixed seed gives every run the same noise.
        std::mt19937 gen(1);
        std::uniform_int_distribution<int> sample(-12000, 12000);
        for (auto &f : signal) f = {static_cast<int16_t>(sample(gen)), static_cast<int16_t>(sample(gen))};
    }
    StreamHost host;
    host.info.sampleRate = static_cast<uint16_t>(c.sampleRate);
    host.signal = &signal;
    host.block = c.block;
    tHost = &host;
    fxbridgeBind(&kServer);
    loggerBind(&kSink);
    std::unique_ptr<uint8_t[]> instance(new uint8_t[op.instanceSize]);

    for (auto _ : state) {
        // Rewinds the signal; only Get advances this position, and the process loop below ends
        // when it reaches the end.
        host.at = 0;
        OperatorCall call{};
        call.instance = instance.get();
        call.spanLength = static_cast<uint32_t>(frames);
        call.spanRate = static_cast<uint16_t>(c.sampleRate);
        call.action = ActionInitialise;
        if (op.action(&call) != 0) {
            state.SkipWithError("initialisation failed");
            break;
        }
        call.action = ActionProcess;
        while (host.at < frames) op.action(&call);
        call.action = ActionExit;
        op.action(&call);
    }
    fxbridgeBind(nullptr);
    loggerBind(nullptr);
    tHost = nullptr;
    const double audioSeconds = static_cast<double>(frames) / c.sampleRate;
    // The rate counter divides by elapsed time: 10 s of audio processed in 20 ms reads 500.
    state.counters["x_realtime"] =
        benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (c.goal > 0) state.counters["goal_x"] = c.goal;
    // The deliverable chooses its vector path as this process does.
    state.SetLabel(VectorIsaName(VectorIsaChosen()));
    state.SetItemsProcessed(static_cast<int64_t>(frames) * state.iterations());
}

}  // namespace

void RegisterOperatorBenchmark(const OperatorBenchCase &c) {
    // The case is captured by value, since the benchmark runs after this call has returned.
    benchmark::RegisterBenchmark(c.label.c_str(), [c](benchmark::State &state) { RunCase(state, c); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace qbench
