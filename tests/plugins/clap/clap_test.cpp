// The CLAP module in the CLAP test host: what the factory lists, every
// control's value texts, every plug-in's output against `quadfx process`
// in odd block sizes, a deliverable that refuses to start, and what the
// audio thread executes in process().
#include <gtest/gtest.h>
#include <clap/ext/params.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "plugins/core/core.h"
#include "plugins/monitor/monitor.h"
#include "tests/plugins/clap/clap_test_host.h"
#include "tests/plugins/plugin_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/deliverables.h"

namespace {

namespace fs = std::filesystem;
using qtest::clap::Module;
using qtest::clap::Plugin;

constexpr int Rate = 48000;

const Module &Bundle() {
    static const Module module(QUADFX_CLAP_DIR "/quadfx.clap");
    return module;
}

using qtest::plugins::Noise;
using qtest::plugins::OtherValues;
using qtest::plugins::ReadWav;
using qtest::plugins::Stereo;

void WriteWav(const std::string &path, const Stereo &s) { ASSERT_TRUE(qtest::plugins::WriteWav(path, s, Rate)) << path; }

quadfx::plugin::PluginDescription DescriptionOf(const std::string &name) {
    std::string why;
    const auto *op = quadfx::plugin::SharedOperator(QUADFX_CLAP_DIR "/operators/" + name + ".so", &why);
    return op ? quadfx::plugin::DescribePlugin(*op) : quadfx::plugin::PluginDescription{};
}

TEST(ClapFactory, ListsEveryDeliverableWithItsControls) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    auto listed = Bundle().Plugins();
    const auto names = qtest::DeliverableNames();
    // The operators, then the decoder and the headphone monitor, then the encoders.
    ASSERT_EQ(listed.size(), names.size() + 4);
    EXPECT_EQ(listed[names.size()].id, "quadfx.decoder");
    EXPECT_EQ(listed[names.size() + 1].id, "quadfx.headphones");
    EXPECT_EQ(listed[names.size()].name, "quadfx decoder");
    EXPECT_EQ(listed[names.size() + 1].name, "quadfx headphones");
    EXPECT_EQ(listed[names.size() + 2].id, "quadfx.encoder-4.0");
    EXPECT_EQ(listed[names.size() + 3].id, "quadfx.encoder-5.1");
    listed.resize(names.size());
    for (const auto &l : listed) {
        SCOPED_TRACE(l.id);
        EXPECT_EQ(l.id, "quadfx." + l.name);
        EXPECT_NE(std::find(names.begin(), names.end(), l.name), names.end());
        const auto about = DescriptionOf(l.name);
        EXPECT_EQ(l.version, about.version);
        EXPECT_EQ(l.description, about.purpose);
        Plugin plugin(Bundle(), l.id);
        ASSERT_TRUE(plugin.Ok());
        const auto params = plugin.Params();
        ASSERT_EQ(params.size(), about.controls.size());
        for (size_t i = 0; i < params.size(); ++i) {
            const auto &c = about.controls[i];
            EXPECT_EQ(params[i].id, i);
            EXPECT_EQ(params[i].name, c.label);
            // On the control's scale: the span's is log10 of its seconds.
            using quadfx::plugin::ScaleOf;
            EXPECT_EQ(params[i].minimum, ScaleOf(c, c.minimum));
            EXPECT_EQ(params[i].maximum, ScaleOf(c, c.maximum));
            EXPECT_EQ(params[i].defaultValue, ScaleOf(c, c.defaultValue));
            EXPECT_EQ((params[i].flags & CLAP_PARAM_IS_STEPPED) != 0, c.integer);
            EXPECT_EQ(plugin.Value(i), ScaleOf(c, c.defaultValue));
        }
    }
}

// value -> text -> value for every control of every plug-in: the ends, the
// default and a value between; a choice prints its entry's name.
TEST(ClapValueTexts, EveryControlReadsBackWhatItPrints) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    for (const auto &l : Bundle().Plugins()) {
        Plugin plugin(Bundle(), l.id);
        ASSERT_TRUE(plugin.Ok());
        const auto about = DescriptionOf(l.name);
        for (size_t i = 0; i < about.controls.size(); ++i) {
            const auto &c = about.controls[i];
            std::vector<double> values = {c.minimum, c.defaultValue, c.maximum,
                                          c.integer ? std::round((c.minimum + c.maximum) / 3) : static_cast<double>(2.345f)};
            for (double plain : values) {
                SCOPED_TRACE(l.name + " " + c.label + " " + std::to_string(plain));
                // The parameter is on the control's scale (the span's: log10 of its seconds).
                const double v = quadfx::plugin::ScaleOf(c, plain);
                const auto text = plugin.Text(i, v);
                ASSERT_TRUE(text);
                if (c.kind == quadfx::plugin::ControlKind::Choice) EXPECT_EQ(*text, c.entries[static_cast<size_t>(v)]);
                else EXPECT_NE(text->find(c.unit), std::string::npos) << *text;
                EXPECT_EQ(plugin.ValueOf(i, *text), v) << *text;
            }
        }
    }
}

// Typed texts: the control's own unit or none, another unit of the same
// quantity through the value notation, entries by name or index; refused
// where they mean nothing or leave the range.
TEST(ClapValueTexts, TypedTextsGoThroughTheValueNotation) {
    struct Case {
        const char *plugin, *control, *text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"quadechotwin", "Left delay", "200", 200},       {"quadechotwin", "Left delay", "200ms", 200},
        {"quadechotwin", "Left delay", "0.2 s", 200},     {"quadechotwin", "Left delay", "0.2 S", 200},
        {"quadechotwin", "Left delay", "2 s", {}},        {"quadechotwin", "Left delay", "-6 dB", {}},
        {"quadechotwin", "Wet share", "25 %", 25},        {"quadechotwin", "Wet share", "250 %%", 25},
        {"quadrebalance", "Left level", "-6 dB", -6},     {"quadrebalance", "Left level", "-6", -6},
        {"quadrebalance", "Left level", "50 %", -6},      {"quadrebalance", "Left level", "inf dB", {}},
        {"quadrebalance", "Left level", "6 furlongs", {}}, {"quadbearing", "Angle", "90 \xC2\xB0", 90},
        {"quadbearing", "Angle", "25 %", 90},             {"quadbearing", "Angle", "1.5708 rad", 90},
        {"quadbearing", "Angle", "400", {}},              {"quadbearing", "Direction", "clockwise", 1},
        {"quadverb", "Room", "Canyon", 5},                {"quadverb", "Room", "5", 5},
        {"quadverb", "Room", "Attic", {}},                {"quadverb", "Room", "7", {}},
        {"quadverb", "Room", "2.5", {}},                  {"quadsweep", "Span", "2.5 s", 2.5},
        {"quadsweep", "Span", "1500 ms", 1.5},            {"quadsweep", "Span", "0:01:30 h:m:s", 90},
        {"quadsweep", "Span", "0.01 s", {}},              {"quadsweep", "Span", "0.1 s", 0.1f},              {"quadplace", "Towards left", "", {}},
        {"quadplace", "Towards left", "left", {}},        {"quadplace", "Towards left", "-40.4", -40},
    };
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.plugin) + " " + k.control + " \"" + k.text + "\"");
        Plugin plugin(Bundle(), std::string("quadfx.") + k.plugin);
        ASSERT_TRUE(plugin.Ok());
        const auto params = plugin.Params();
        const auto param = std::find_if(params.begin(), params.end(), [&](const auto &p) { return p.name == k.control; });
        ASSERT_NE(param, params.end());
        const auto value = plugin.ValueOf(param->id, k.text);
        if (k.value) {
            ASSERT_TRUE(value);
            EXPECT_NEAR(*value, quadfx::plugin::ScaleOf(DescriptionOf(k.plugin).controls[param->id], *k.value), 1e-9);
        } else {
            EXPECT_FALSE(value) << *value;
        }
    }
}

// Every plug-in, settings changed before activation, over a file in odd
// block sizes, gives what `quadfx process` writes; a moving one over a span
// of the file's length, as quadfx has it.
class ClapRender : public testing::TestWithParam<std::string> {};

TEST_P(ClapRender, GivesTheOutputOfQuadfxProcess) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    const std::string name = GetParam();
    const std::string dir = (fs::temp_directory_path() / ("quadfx-clap-" + name + "-" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    constexpr size_t Frames = 36000;
    const Stereo in = Noise(Frames);
    WriteWav(dir + "/in.wav", in);

    const auto about = DescriptionOf(name);
    const auto values = OtherValues(about);
    const auto run = qtest::RunChild(
        qtest::plugins::QuadfxProcess(QUADFX_BIN, name, dir + "/in.wav", dir + "/expected.wav", values), 60);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Stereo expected = ReadWav(dir + "/expected.wav");
    fs::remove_all(dir);

    Plugin plugin(Bundle(), "quadfx." + name);
    ASSERT_TRUE(plugin.Ok());
    for (size_t i = 0; i < values.size(); ++i) plugin.Set(static_cast<uint32_t>(i), values[i]);
    if (about.moving)
        plugin.Set(static_cast<uint32_t>(about.controls.size() - 1),
                   quadfx::plugin::ScaleOf(about.controls.back(), static_cast<double>(Frames) / Rate));
    ASSERT_TRUE(plugin.Activate(Rate, 5000));
    EXPECT_EQ(plugin.Latency(), 0u);
    Stereo out;
    plugin.ProcessAll(in.left, in.right, out.left, out.right, {1, 37, 1000, 4999, 256});
    plugin.Deactivate();
    for (const auto &line : plugin.Log()) EXPECT_EQ(line.find("silent"), std::string::npos) << line;
    ASSERT_EQ(expected.left.size(), Frames);
    if (name == "quadwander") {
        // rand() is not seeded in a plug-in: alike in level, not equal.
        double got = 0, want = 0;
        for (size_t i = 0; i < Frames; ++i) got += out.left[i] * out.left[i], want += expected.left[i] * expected.left[i];
        EXPECT_GT(got, want / 9);
        EXPECT_LT(got, want * 9);
        return;
    }
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < Frames; ++i)
        if ((out.left[i] != expected.left[i] || out.right[i] != expected.right[i]) && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at frame " << first << ": " << out.left[first] << " for " << expected.left[first];
}

INSTANTIATE_TEST_SUITE_P(Plugins, ClapRender, testing::ValuesIn(qtest::DeliverableNames()),
                         [](const auto &info) { return info.param; });

// The saved state gives a new instance the same values; a state from
// another version keeps what it does not name, passes over what it does not
// know and keeps values within their ranges.
TEST(ClapState, ANewInstanceTakesTheSavedValues) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    Plugin saved(Bundle(), "quadfx.quadechotwin");
    ASSERT_TRUE(saved.Ok());
    saved.Set(0, 70);
    saved.Set(3, 417);
    const auto text = saved.SaveState();
    ASSERT_TRUE(text);
    Plugin loaded(Bundle(), "quadfx.quadechotwin");
    ASSERT_TRUE(loaded.LoadState(*text));
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(loaded.Value(i), saved.Value(i)) << i;

    Plugin other(Bundle(), "quadfx.quadechotwin");
    ASSERT_TRUE(other.LoadState("wet_share=20\nflutter=3\nleft_delay=99999\n"));
    EXPECT_EQ(other.Value(0), 20.0);
    EXPECT_EQ(other.Value(1), 40.0);    // not named: the default
    EXPECT_EQ(other.Value(2), 1000.0);  // at the end of the range
}

// A moving operator in a host that pre-rolls with the transport stopped at
// 0 and then rolls from there (as Ardour does): the plug-in's worker cues
// the instance during the pre-roll and the roll gives what quadfx process
// writes.
TEST(ClapTransport, ARollFromAStoppedPlayheadGivesTheOutputOfQuadfxProcess) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    const std::string dir = (fs::temp_directory_path() / ("quadfx-clap-roll-" + std::to_string(getpid()))).string();
    fs::create_directories(dir);
    constexpr size_t Frames = 24000;
    const Stereo in = Noise(Frames, 5);
    WriteWav(dir + "/in.wav", in);
    const auto run = qtest::RunChild({QUADFX_BIN, "process", "quadsweep", dir + "/in.wav", dir + "/expected.wav",
                                      "--no-dither", "--quiet", "--set", "direction=1", "--set", "3=300"},
                                     60);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Stereo expected = ReadWav(dir + "/expected.wav");
    fs::remove_all(dir);

    Plugin plugin(Bundle(), "quadfx.quadsweep");
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.Activate(Rate, 1024));
    // Automation during the pre-roll, as a session's first values arrive.
    plugin.Set(0, 1);
    plugin.Set(2, 300);
    plugin.Set(3, std::log10(static_cast<double>(Frames) / Rate));  // the span's scale
    std::vector<float> silence(512, 0.0f), discard(512);
    for (int k = 0; k < 200; ++k) {
        plugin.Process(silence.data(), silence.data(), discard.data(), discard.data(), 512, {true, false, 0});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Stereo out{std::vector<float>(Frames), std::vector<float>(Frames)};
    for (size_t at = 0; at < Frames; at += 1000)
        plugin.Process(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, 1000,
                       {true, true, static_cast<int64_t>(at)});
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < Frames; ++i)
        if ((out.left[i] != expected.left[i] || out.right[i] != expected.right[i]) && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at frame " << first;
}

// Above 65535 Hz the deliverable runs at a half or a quarter of the host's
// rate: the plug-in reports the resampler's delay as its latency and sounds.
TEST(ClapRates, AboveTheDeliverablesRatesTheLatencyIsReported) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    for (const double rate : {44100.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        Plugin plugin(Bundle(), "quadfx.quadplace");
        ASSERT_TRUE(plugin.Activate(rate, 1000));
        const uint32_t latency = plugin.Latency();
        if (rate < 65536) EXPECT_EQ(latency, 0u);
        else EXPECT_GT(latency, 0u);
        // The rear shifter's 511 frames, at the deliverable's rate and through the resampler.
        const uint32_t divisor = rate < 65536 ? 1 : rate < 131072 ? 2 : 4;
        EXPECT_EQ(plugin.Tail(), 511 * divisor + (divisor > 1 ? 2 * latency : 0));
        const Stereo in = Noise(static_cast<size_t>(rate / 2));
        Stereo out;
        plugin.ProcessAll(in.left, in.right, out.left, out.right, {1000});
        double energy = 0;
        for (size_t i = latency; i < out.left.size(); ++i) energy += out.left[i] * out.left[i] + out.right[i] * out.right[i];
        EXPECT_GT(energy, 1.0);
        for (const auto &line : plugin.Log()) EXPECT_EQ(line.find("silent"), std::string::npos) << line;
    }
}

// The latency reported is the delay: quadspread without crossfeed passes its
// input (to the last bit), so the output of a band-limited noise lines up
// with it exactly that late, at every rate above the deliverables' own.
// Above 192 kHz the plug-in refuses to start and says why.
TEST(ClapRates, TheLatencyIsTheDelayAndHigherRatesAreRefused) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    for (const double rate : {88200.0, 96000.0, 176400.0, 192000.0}) {
        SCOPED_TRACE(rate);
        Plugin plugin(Bundle(), "quadfx.quadspread");
        plugin.Set(0, 0);
        ASSERT_TRUE(plugin.Activate(rate, 1000));
        const size_t frames = 40000;
        Stereo in = Noise(frames);
        // Low-passed well below the deliverable's band, so the resampler keeps it whole.
        for (auto *channel : {&in.left, &in.right})
            for (int pass = 0; pass < 4; ++pass)
                for (size_t i = frames - 1; i >= 8; --i) (*channel)[i] = ((*channel)[i] + (*channel)[i - 8]) / 2;
        Stereo out;
        plugin.ProcessAll(in.left, in.right, out.left, out.right, {1000});
        size_t best = 0;
        double bestScore = -1;
        for (size_t lag = 0; lag < 8000; ++lag) {
            double score = 0;
            for (size_t i = 10000; i < 30000; ++i) score += in.left[i] * out.left[i + lag];
            if (score > bestScore) bestScore = score, best = lag;
        }
        EXPECT_EQ(best, plugin.Latency());
    }
    for (const double rate : {384000.0, 768000.0}) {
        SCOPED_TRACE(rate);
        Plugin plugin(Bundle(), "quadfx.quadspread");
        EXPECT_FALSE(plugin.Activate(rate, 1000));
        const auto log = plugin.Log();
        EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                                [](const std::string &l) { return l.find("is out of reach") != std::string::npos; }));
    }
}

// A module carrying a deliverable that refuses to start lists it; the
// plug-in activates, says why in the host's log and stays silent.
TEST(ClapRefusal, ADeliverableThatRefusesToStartIsReportedAndSilent) {
    const fs::path dir = fs::temp_directory_path() / ("quadfx-clap-refusal-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "operators");
    fs::copy_file(QUADFX_CLAP_DIR "/quadfx.clap", dir / "quadfx.clap");
    fs::copy_file(QUADFX_MISBEHAVING_DIR "/fails_init.so", dir / "operators/fails_init.so");
    for (const char *lib : {"libfxbridge.so", "liblogger.so"})
        fs::copy_file(fs::path(QUADFX_CLAP_DIR) / "operators" / lib, dir / "operators" / lib);
    const Module module((dir / "quadfx.clap").string());
    ASSERT_TRUE(module.Ok()) << module.Error();
    const auto listed = module.Plugins();
    ASSERT_EQ(listed.size(), 5u);  // and the decoder, the headphone monitor and the two encoders
    EXPECT_EQ(listed[0].id, "quadfx.fails_init");
    {
        Plugin plugin(module, listed[0].id);
        ASSERT_TRUE(plugin.Ok());
        ASSERT_TRUE(plugin.Activate(Rate, 512));
        const Stereo in = Noise(4000);
        Stereo out;
        plugin.ProcessAll(in.left, in.right, out.left, out.right, {512});
        for (size_t i = 0; i < out.left.size(); ++i) ASSERT_TRUE(out.left[i] == 0 && out.right[i] == 0) << i;
        const auto log = plugin.Log();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log[0].find("fails_init stays silent"), std::string::npos) << log[0];
    }
    fs::remove_all(dir);
}

}  // namespace

// The headphone monitor as a CLAP plug-in: the monitor's own ears, whatever
// the blocks, with its latency reported.
TEST(ClapMonitor, HeadphonesGiveTheMonitorsEars) {
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    Plugin plugin(Bundle(), "quadfx.headphones");
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.Activate(Rate, 4096));
    std::string why;
    const auto monitor = quadfx::plugin::Monitor::Create(quadfx::plugin::MonitorKind::Headphones, Rate, 4096, "", &why);
    ASSERT_TRUE(monitor) << why;
    EXPECT_EQ(plugin.Latency(), monitor->Latency());
    const Stereo in = Noise(20000);
    Stereo out;
    plugin.ProcessAll(in.left, in.right, out.left, out.right, {1000, 37, 4096});
    std::vector<float> left(in.left.size()), right(in.left.size());
    for (size_t at = 0; at < in.left.size(); at += 4096) {
        float *rest[2] = {left.data() + at, right.data() + at};
        monitor->Process(in.left.data() + at, in.right.data() + at, rest,
                         static_cast<uint32_t>(std::min<size_t>(4096, in.left.size() - at)), quadfx::Steering::Active);
    }
    EXPECT_EQ(out.left, left);
    EXPECT_EQ(out.right, right);
}
