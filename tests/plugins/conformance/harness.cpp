// The three standards' test hosts behind one face.
#include "tests/plugins/conformance/harness.h"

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
    return "?";
}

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
    void Set(size_t control, double value, uint32_t) override {
        host_.SetControl(static_cast<int>(control), static_cast<float>(value));
    }
    bool Activate(bool offline) override {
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
        if (position) host_.SendPosition(position->frame, position->rolling);
        host_.Cycle(inLeft, inRight, outLeft, outRight, n);
    }

private:
    qtest::lv2::TestHost host_;
};

class ClapHarness : public Harness {
public:
    ClapHarness(const std::string &name, const HarnessSetup &setup)
        : module_(std::make_unique<qtest::clap::Module>(QUADFX_CLAP_DIR "/quadfx.clap")), setup_(setup) {
        if (module_->Ok()) plugin_ = std::make_unique<qtest::clap::Plugin>(*module_, "quadfx." + name);
    }
    ~ClapHarness() override {
        plugin_.reset();
        if (setup_.unload) module_->Unload();
    }
    bool Ok() const override { return plugin_ && plugin_->Ok(); }
    void Set(size_t control, double value, uint32_t offset) override {
        const auto id = static_cast<uint32_t>(control);
        if (active_) plugin_->SetAt({offset, id, value});
        else plugin_->Set(id, value);
    }
    bool Activate(bool offline) override {
        plugin_->SetOffline(offline);
        active_ = plugin_->Activate(setup_.rate, setup_.maxBlock);
        return active_;
    }
    void Deactivate() override {
        plugin_->Deactivate();
        active_ = false;
    }
    void Reset() override { plugin_->Reset(); }
    void Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                 const Position *position) override {
        qtest::clap::BlockTransport t;
        if (position) t = {true, position->rolling, position->frame};
        plugin_->Process(inLeft, inRight, outLeft, outRight, n, t);
    }

private:
    std::unique_ptr<qtest::clap::Module> module_;
    std::unique_ptr<qtest::clap::Plugin> plugin_;
    HarnessSetup setup_;
    bool active_ = false;
};

class Vst3Harness : public Harness {
public:
    Vst3Harness(const std::string &name, const HarnessSetup &setup)
        : plugin_(std::make_unique<qtest::vst3::Plugin>(name)), setup_(setup) {}
    ~Vst3Harness() override {
        plugin_.reset();
        if (setup_.unload) qtest::vst3::UnloadModule();
    }
    bool Ok() const override { return plugin_->Ok(); }
    void Set(size_t control, double value, uint32_t offset) override {
        const auto id = static_cast<uint32_t>(control);
        if (active_) {
            plugin_->Change(id, value, static_cast<int32_t>(offset));
        } else if (std::isnan(value)) {
            v3_cpp_obj(plugin_->controller)->set_parameter_normalised(plugin_->controller, id, value);
        } else {
            plugin_->SetPlain(id, value);
        }
    }
    bool Activate(bool offline) override {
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

std::unique_ptr<Harness> MakeHarness(Standard standard, const std::string &name, const HarnessSetup &setup) {
    switch (standard) {
        case Standard::Lv2: return std::make_unique<Lv2Harness>(name, setup);
        case Standard::Vst3: return std::make_unique<Vst3Harness>(name, setup);
        case Standard::Clap: return std::make_unique<ClapHarness>(name, setup);
    }
    return nullptr;
}

}  // namespace qtest::conformance
