// The three standards' test hosts behind one face.
#include "tests/plugins/conformance/harness.h"

#include <dlfcn.h>
#include <lv2/core/lv2.h>

#include <cmath>
#include <vector>

#include "tests/plugins/clap/clap_test_host.h"
#include "tests/plugins/lv2/lv2_test_host.h"
#include "tests/plugins/vst3/vst3_host.h"

namespace qtest::conformance {

const char *NameOf(Standard standard) {
    switch (standard) {
        case Standard::Lv2: return "LV2";
        case Standard::Vst3: return "VST3";
        case Standard::Clap: return "CLAP";
    }
    // The switch has no default, so a compiler can warn when a new enumerator is left out; this
    // return covers a value outside the enumerators.
    return "?";
}

// Loads the operator library from the LV2 bundle whichever standard is under test; ClapHarness
// takes its control scales from here too. When loading fails the result is a default description,
// and the reason held in why goes no further.
quadfx::plugin::PluginDescription Describe(const std::string &name) {
    std::string why;
    const auto *op = quadfx::plugin::SharedOperator(qtest::lv2::BundleDir() + "/operators/" + name + ".so", &why);
    return op ? quadfx::plugin::DescribePlugin(*op) : quadfx::plugin::PluginDescription{};
}

namespace {

class Lv2Harness : public Harness {
public:
    Lv2Harness(const std::string &name, const HarnessSetup &setup)
        : host_(name, qtest::lv2::HostSetup{setup.rate, setup.maxBlock, true, false, false, setup.unload}) {}
    bool Ok() const override { return host_.Ok(); }
    // The offset is ignored: a change made between two Process calls holds from the start of the
    // next block.
    void Set(size_t control, double value, uint32_t) override {
        host_.SetControl(static_cast<int>(control), static_cast<float>(value));
    }
    bool Activate(bool offline) override {
        // Freewheel is set before activation, so the plug-in already has the mode when it
        // activates.
        host_.SetFreewheel(offline);
        host_.Activate();
        return true;
    }
    void Deactivate() override { host_.Deactivate(); }
    void Reset() override {
        host_.Deactivate();
        host_.Activate();
    }
    void Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                 const Position *position) override {
        // The position goes out ahead of the audio so that it belongs to this block; with a null
        // position nothing is sent.
        if (position) host_.SendPosition(position->frame, position->rolling);
        host_.RunAudio(inLeft, inRight, outLeft, outRight, n);
    }
    void Between() override { host_.RunWorker(); }

private:
    qtest::lv2::TestHost host_;
};

// The decoder and the headphone monitor in LV2: stereo in, their outputs
// (the first two heard), latency; no features.
class Lv2MonitorHarness : public Harness {
public:
    // Finds the plug-in by URI in the bundle's library and instantiates it directly, without
    // TestHost. Each step depends on the one before: a library that won't open, a missing entry
    // point or an unknown name all leave handle_ null, which Ok reports. The other methods use the
    // handle unchecked, so ask Ok first.
    Lv2MonitorHarness(const std::string &name, const HarnessSetup &setup) : setup_(setup) {
        library_ = dlopen((qtest::lv2::BundleDir() + "/quadfx_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        auto entry = library_ ? reinterpret_cast<LV2_Descriptor_Function>(dlsym(library_, "lv2_descriptor")) : nullptr;
        const std::string uri = "urn:quadfx:" + name;
        // LV2 lists its plug-ins by rising index, and a null descriptor ends the list.
        for (uint32_t i = 0; entry && entry(i); ++i)
            if (uri == entry(i)->URI) descriptor_ = entry(i);
        // LV2 wants a null-terminated feature array, so an empty list is still an array holding
        // the terminator.
        const LV2_Feature *none[] = {nullptr};
        if (descriptor_)
            handle_ = descriptor_->instantiate(descriptor_, setup.rate, (qtest::lv2::BundleDir() + "/").c_str(), none);
        // Ports run inputs 0 and 1, then the outputs from 2, then latency. The decoder's four
        // outputs take 2 to 5 and put latency at 6; with two outputs it sits at 4.
        outputs_ = name == "decoder" ? 4 : 2;
        spare_.resize(2 * setup.maxBlock);
        // Connected once, since latency_ keeps its address for the life of this object; the audio
        // ports are connected anew in Process.
        if (handle_) descriptor_->connect_port(handle_, 2 + outputs_, &latency_);
    }
    ~Lv2MonitorHarness() override {
        // The instance is deactivated if still active, then cleaned up, and only then may the
        // library close, because the descriptor and its code live in the library.
        if (handle_) {
            if (active_ && descriptor_->deactivate) descriptor_->deactivate(handle_);
            descriptor_->cleanup(handle_);
        }
        if (setup_.unload && library_) dlclose(library_);
    }
    bool Ok() const override { return handle_ != nullptr; }
    void Set(size_t, double, uint32_t) override {}
    bool Activate(bool) override {
        // LV2 lets activate and deactivate be null, hence the check before each call.
        if (descriptor_->activate) descriptor_->activate(handle_);
        active_ = true;
        return true;
    }
    void Deactivate() override {
        if (descriptor_->deactivate) descriptor_->deactivate(handle_);
        active_ = false;
    }
    void Reset() override {
        Deactivate();
        Activate(false);
    }
    void Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                 const Position *) override {
        // The caller may pass other buffers each time, so the audio ports are connected before
        // every run. connect_port takes a non-const pointer even for inputs, hence the cast.
        descriptor_->connect_port(handle_, 0, const_cast<float *>(inLeft));
        descriptor_->connect_port(handle_, 1, const_cast<float *>(inRight));
        descriptor_->connect_port(handle_, 2, outLeft);
        descriptor_->connect_port(handle_, 3, outRight);
        // Outputs past the heard pair still need memory to write to. For the decoder c = 2 gives
        // port 4 at the start of spare_, and c = 3 gives port 5 at maxBlock, so n must not exceed
        // maxBlock. With two outputs the loop does nothing.
        for (uint32_t c = 2; c < outputs_; ++c) descriptor_->connect_port(handle_, 2 + c, spare_.data() + (c - 2) * setup_.maxBlock);
        descriptor_->run(handle_, n);
    }

private:
    HarnessSetup setup_;
    void *library_ = nullptr;
    const LV2_Descriptor *descriptor_ = nullptr;
    LV2_Handle handle_ = nullptr;
    uint32_t outputs_ = 2;
    float latency_ = 0;
    std::vector<float> spare_;
    bool active_ = false;
};

class ClapHarness : public Harness {
public:
    ClapHarness(const std::string &name, const HarnessSetup &setup)
        : module_(std::make_unique<qtest::clap::Module>(QUADFX_CLAP_DIR "/quadfx.clap")), setup_(setup),
          about_(Describe(name)) {
        // Without a loaded module plugin_ stays null and Ok is false; the other methods
        // dereference it, so Ok comes first.
        if (module_->Ok()) plugin_ = std::make_unique<qtest::clap::Plugin>(*module_, "quadfx." + name);
    }
    ~ClapHarness() override {
        // The plug-in must go before its module is unloaded, as its code lives there.
        plugin_.reset();
        if (setup_.unload) module_->Unload();
    }
    bool Ok() const override { return plugin_ && plugin_->Ok(); }
    void Set(size_t control, double plain, uint32_t offset) override {
        const auto id = static_cast<uint32_t>(control);
        // A parameter is on its control's scale (the span's: log10 of its seconds).
        const double value = control < about_.controls.size() ? quadfx::plugin::ScaleOf(about_.controls[control], plain)
                                                              : plain;
        // While active the change travels with its frame offset to the next block; while inactive
        // it is set directly and the offset has no meaning.
        if (active_) plugin_->SetAt({offset, id, value});
        else plugin_->Set(id, value);
    }
    bool Activate(bool offline) override {
        plugin_->SetOffline(offline);
        // active_ holds the outcome, so after a refused activation Set still takes the inactive
        // route.
        active_ = plugin_->Activate(setup_.rate, setup_.maxBlock);
        return active_;
    }
    void Deactivate() override {
        plugin_->Deactivate();
        active_ = false;
    }
    // The plug-in stays active through a CLAP reset, so active_ is left alone.
    void Reset() override { plugin_->Reset(); }
    bool AudioThreadReset() override {
        plugin_->Reset();
        return true;
    }
    void Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                 const Position *position) override {
        // With a null position the transport keeps its defaults.
        qtest::clap::BlockTransport t;
        if (position) t = {true, position->rolling, position->frame};
        plugin_->Process(inLeft, inRight, outLeft, outRight, n, t);
    }

private:
    std::unique_ptr<qtest::clap::Module> module_;
    std::unique_ptr<qtest::clap::Plugin> plugin_;
    HarnessSetup setup_;
    quadfx::plugin::PluginDescription about_;
    bool active_ = false;
};

class Vst3Harness : public Harness {
public:
    Vst3Harness(const std::string &name, const HarnessSetup &setup)
        // The monitors are listed as "quadfx decoder" and "quadfx headphones".
        : plugin_(std::make_unique<qtest::vst3::Plugin>(name == "decoder" || name == "headphones" ? "quadfx " + name
                                                                                                  : name)),
          setup_(setup) {}
    ~Vst3Harness() override {
        // Destroyed ahead of UnloadModule, so that no plug-in outlives the module's code.
        plugin_.reset();
        if (setup_.unload) qtest::vst3::UnloadModule();
    }
    bool Ok() const override { return plugin_->Ok(); }
    void Set(size_t control, double value, uint32_t offset) override {
        const auto id = static_cast<uint32_t>(control);
        if (active_) {
            plugin_->Change(id, value, static_cast<int32_t>(offset));
        } else if (std::isnan(value)) {
            // NaN skips SetPlain and reaches the controller as it is, as a normalised value, so a
            // case can see how the plug-in itself takes it.
            v3_cpp_obj(plugin_->controller)->set_parameter_normalised(plugin_->controller, id, value);
        } else {
            plugin_->SetPlain(id, value);
        }
    }
    bool Activate(bool offline) override {
        // Kept so that Reset can activate again in the same mode.
        offline_ = offline;
        active_ = plugin_->Activate(setup_.rate, static_cast<int32_t>(setup_.maxBlock), offline);
        return active_;
    }
    void Deactivate() override {
        plugin_->Deactivate();
        active_ = false;
    }
    void Reset() override {
        Deactivate();
        Activate(offline_);
    }
    void Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                 const Position *position) override {
        // Zeroed first, so the fields not filled below read as 0. A null position passes no
        // context at all, which differs from a stopped transport at frame 0.
        v3_process_context ctx{};
        if (position) {
            ctx.sample_rate = setup_.rate;
            ctx.state = position->rolling ? V3_PROCESS_CTX_PLAYING : 0;
            ctx.project_time_in_samples = position->frame;
        }
        plugin_->Process(inLeft, inRight, outLeft, outRight, static_cast<int32_t>(n), position ? &ctx : nullptr);
    }

private:
    std::unique_ptr<qtest::vst3::Plugin> plugin_;
    HarnessSetup setup_;
    bool active_ = false, offline_ = false;
};

}  // namespace

// Returns a harness even when its plug-in failed to load, so the caller checks Ok before anything
// else; null comes back only for a value outside the enumerators.
std::unique_ptr<Harness> MakeHarness(Standard standard, const std::string &name, const HarnessSetup &setup) {
    switch (standard) {
        case Standard::Lv2:
            // In LV2 the two monitors need the harness that connects their ports itself; in VST3
            // and CLAP they share the class of the other plug-ins.
            if (name == "decoder" || name == "headphones") return std::make_unique<Lv2MonitorHarness>(name, setup);
            return std::make_unique<Lv2Harness>(name, setup);
        case Standard::Vst3: return std::make_unique<Vst3Harness>(name, setup);
        case Standard::Clap: return std::make_unique<ClapHarness>(name, setup);
    }
    return nullptr;
}

}  // namespace qtest::conformance
