#include "tests/support/operator_runner.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "common/frame/frame.h"
#include "host/api/host_bridge.h"

#ifndef QUADFX_PLUGIN_DIR
#error "QUADFX_PLUGIN_DIR must name the folder of the built deliverables"
#endif

namespace qtest {

namespace {

struct Block {
    AudioBlock record;
    std::vector<StereoFrame> frames;
};

// Serves one run: input blocks from a signal, output blocks collected.
struct RunHost {
    AudioInfo info{};
    const std::vector<StereoFrame> *input = nullptr;
    size_t inputAt = 0;
    uint32_t nextBlock = 0;
    RunResult *result = nullptr;
    std::map<AudioBlock *, std::unique_ptr<Block>> live;

    AudioBlock *Make(uint32_t n) {
        auto block = std::make_unique<Block>();
        block->frames.resize(n);
        block->record.frames = block->frames.data();
        block->record.frameCount = n;
        AudioBlock *key = &block->record;
        live[key] = std::move(block);
        return key;
    }
};

thread_local RunHost *tHost = nullptr;

const AudioInfo *GetInfo(void *) { return &tHost->info; }
AudioBlock *GetAudio(void *, uint32_t, uint32_t, uint32_t) {
    RunHost &h = *tHost;
    const uint32_t n = h.nextBlock;
    AudioBlock *block = h.Make(n);
    for (uint32_t i = 0; i < n; ++i) {
        block->frames[i] = h.inputAt < h.input->size() ? (*h.input)[h.inputAt] : StereoFrame{0, 0};
        ++h.inputAt;
    }
    return block;
}
void FreeAudio(void *, AudioBlock *block) { tHost->live.erase(block); }
AudioBlock *AllocAudio(void *, uint32_t n, uint32_t) { return tHost->Make(n); }
int32_t PutAudio(void *, AudioBlock *block, uint32_t) {
    auto it = tHost->live.find(block);
    if (it == tHost->live.end()) return -1;
    auto &out = tHost->result->output;
    out.insert(out.end(), block->frames, block->frames + block->frameCount);
    tHost->live.erase(it);
    return 0;
}
void Log(void *, int32_t level, int32_t code, const char *source, uint32_t flag, const char *text) {
    tHost->result->logs.push_back({level, code, source ? source : "", flag, text ? text : ""});
}

const FxBridgeServer kServer = {nullptr, GetInfo, GetAudio, FreeAudio, AllocAudio, PutAudio};
const LoggerSink kSink = {nullptr, Log};

int32_t *GadgetCurrent(void *gadget) {
    const uint16_t kind = *static_cast<const uint16_t *>(gadget);
    if (kind == GadgetSlider) return &static_cast<SliderGadget *>(gadget)->current;
    return reinterpret_cast<int32_t *>(&static_cast<ChoiceGadget *>(gadget)->current);
}

}  // namespace

const LoadedOperator &LoadOperator(const std::string &name) {
    static std::map<std::string, LoadedOperator> loaded;
    auto found = loaded.find(name);
    if (found != loaded.end()) return found->second;
    LoadedOperator op;
    op.name = name;
    const std::string path = std::string(QUADFX_PLUGIN_DIR) + "/" + name + ".so";
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << "cannot load " << path << ": " << dlerror();
    if (handle) {
        auto info = reinterpret_cast<GetOperatorInfoFn>(dlsym(handle, "GetOperatorInfo"));
        op.action = reinterpret_cast<OperatorActionFn>(dlsym(handle, "OperatorAction"));
        op.descriptor = info ? info() : nullptr;
        op.instanceSize = static_cast<uint32_t>(DescriptorValue(op, TagInstanceSize));
        for (unsigned slot = 0; slot < GadgetSlots; ++slot)
            op.gadgets[slot] = reinterpret_cast<void *>(DescriptorValue(op, TagGadgetFirst + slot));
    }
    return loaded.emplace(name, op).first->second;
}

DescriptorWord DescriptorValue(const LoadedOperator &op, unsigned tagNumber) {
    if (!op.descriptor) return 0;
    for (unsigned i = 0; i + 1 < 64 && op.descriptor[i] != 0; i += 2)
        if (op.descriptor[i] == DescriptorTag(tagNumber)) return op.descriptor[i + 1];
    return 0;
}

std::pair<uint32_t, uint16_t> SpanFor(uint32_t frames, uint32_t rate) {
    const uint16_t spanRate = static_cast<uint16_t>(rate);
    for (uint32_t length = frames; length < frames + 16; ++length)
        if (SpanSamples(length, spanRate, rate) == frames) return {length, spanRate};
    ADD_FAILURE() << "no span length gives " << frames << " frames at " << rate;
    return {frames, spanRate};
}

RunResult RunOperator(const std::string &name, const std::vector<StereoFrame> &input,
                      const RunOptions &options) {
    RunResult result;
    const LoadedOperator &op = LoadOperator(name);
    if (!op.action || op.instanceSize == 0) {
        ADD_FAILURE() << name << " is not runnable";
        return result;
    }
    int32_t saved[GadgetSlots] = {};
    for (unsigned slot = 0; slot < GadgetSlots; ++slot)
        if (op.gadgets[slot]) saved[slot] = *GadgetCurrent(op.gadgets[slot]);
    for (auto [slot, value] : options.gadgets) {
        EXPECT_TRUE(slot >= 1 && slot <= GadgetSlots && op.gadgets[slot - 1]) << "no gadget " << slot;
        if (slot >= 1 && slot <= GadgetSlots && op.gadgets[slot - 1]) *GadgetCurrent(op.gadgets[slot - 1]) = value;
    }

    RunHost host;
    host.info.sampleRate = static_cast<uint16_t>(options.sampleRate);
    host.input = &input;
    host.result = &result;
    tHost = &host;
    const FxBridgeServer *previousServer = fxbridgeBind(&kServer);
    const LoggerSink *previousSink = loggerBind(&kSink);

    std::vector<uint8_t> instance(op.instanceSize, 0xA5);
    OperatorCall call{};
    call.instance = instance.data();
    call.inputRef = 0x1234;
    if (options.spanFromInput) {
        auto [length, rate] = SpanFor(static_cast<uint32_t>(input.size()), options.sampleRate);
        call.spanLength = length;
        call.spanRate = rate;
    } else {
        call.spanLength = options.spanLength;
        call.spanRate = options.spanRate;
    }
    call.action = ActionInitialise;
    result.initResult = op.action(&call);
    result.stateAfterInit = instance;
    if (result.initResult == 0) {
        const size_t total = input.size();
        size_t fed = 0;
        size_t extra = 0;
        for (size_t b = 0; fed < total || extra < options.extraBlocks; ++b) {
            uint32_t n = options.blocks[b % options.blocks.size()];
            if (fed < total) {
                if (n > total - fed) n = static_cast<uint32_t>(total - fed);
            } else {
                ++extra;
            }
            if (n == 0 && fed < total && options.blocks.size() == 1) break;  // a lone 0 never ends
            host.nextBlock = n;
            call.action = ActionProcess;
            result.blockResults.push_back(op.action(&call));
            fed += n;
        }
        call.action = ActionExit;
        EXPECT_EQ(op.action(&call), 0);
    }
    EXPECT_TRUE(host.live.empty()) << "host blocks left outstanding";

    fxbridgeBind(previousServer);
    loggerBind(previousSink);
    tHost = nullptr;
    for (unsigned slot = 0; slot < GadgetSlots; ++slot)
        if (op.gadgets[slot]) *GadgetCurrent(op.gadgets[slot]) = saved[slot];
    return result;
}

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
