// How the plug-ins behave over time in a host: setting changes crossfade
// into exactly the output of the new settings, automation stays continuous,
// the motion follows the transport and starts again after each span, rates
// above 65535 Hz run through the resampler with their latency reported,
// clipped input is reported in the log, and the measured sums' ports put the
// window's dot where the settings put the source.
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "host/engine/engine.h"
#include "host/matrix/matrix_analysis.h"
#include "plugins/core/core.h"
#include "plugins/lv2/lv2_window_link.h"
#include "plugins/meter/position_probe.h"
#include "plugins/meter/position_reader.h"
#include "tests/plugins/lv2/lv2_test_host.h"
#include "tests/support/heap_watch.h"

namespace {

using qtest::lv2::HostSetup;
using qtest::lv2::TestHost;

struct Stereo {
    std::vector<float> left, right;
    size_t size() const { return left.size(); }
};

// A tone with some noise, 16-bit values in float.
Stereo Signal(size_t frames, double rate = 48000, double amplitude = 8000) {
    Stereo s;
    s.left.resize(frames);
    s.right.resize(frames);
    uint32_t seed = 777;
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
        const double tone = std::sin(2 * M_PI * 330.0 * static_cast<double>(i) / rate);
        s.left[i] = static_cast<float>(std::lround(amplitude * tone + 2000 * noise)) / 32768.0f;
        s.right[i] = static_cast<float>(std::lround(amplitude * 0.7 * tone - 1500 * noise)) / 32768.0f;
    }
    return s;
}

using Settings = std::map<std::string, float>;

// The plug-in over the whole signal with fixed settings, in an offline host
// (no worker: the settings hold from the first frame).
Stereo Offline(const std::string &name, const Settings &settings, const Stereo &in, uint32_t block = 4096) {
    TestHost host(name, HostSetup{48000, 4096, false});
    EXPECT_TRUE(host.Ok()) << host.Error();
    for (const auto &[symbol, value] : settings) host.SetControl(symbol, value);
    Stereo out;
    host.Process(in.left, in.right, out.left, out.right, block);
    return out;
}

// The largest step between neighbouring samples of a channel from `from` on.
float LargestStep(const std::vector<float> &x, size_t from = 1) {
    float step = 0;
    for (size_t i = std::max<size_t>(from, 1); i < x.size(); ++i) step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

// The first frame from `from` where a and b differ, or -1.
long FirstDifference(const std::vector<float> &a, const std::vector<float> &b, size_t from, size_t to) {
    for (size_t i = from; i < to && i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return -1;
}

TEST(SettingChange, CrossfadesIntoExactlyTheNewSettings) {
    const Stereo in = Signal(48000);
    const Stereo before = Offline("quadplace", {{"towards_left", -100}, {"towards_front", 100}}, in);
    const Stereo after = Offline("quadplace", {{"towards_left", 100}, {"towards_front", -60}}, in);

    TestHost host("quadplace", HostSetup{48000, 4096, true});
    ASSERT_TRUE(host.Ok()) << host.Error();
    host.SetControl("towards_left", -100);
    host.SetControl("towards_front", 100);
    Stereo out{std::vector<float>(in.size()), std::vector<float>(in.size())};
    constexpr uint32_t block = 250;
    constexpr size_t change = 16500;
    for (size_t at = 0; at < in.size(); at += block) {
        if (at == change) {
            host.SetControl("towards_left", 100);
            host.SetControl("towards_front", -60);
        }
        host.Cycle(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, block);
    }
    // The first block is the only one with the defaults (the worker's
    // instance with these settings arrives after it); from then on the old
    // settings hold to the change, then both cross over a few milliseconds.
    EXPECT_EQ(FirstDifference(out.left, before.left, 8192, change), -1);
    EXPECT_EQ(FirstDifference(out.left, after.left, change + 8192, in.size()), -1);
    EXPECT_EQ(FirstDifference(out.right, after.right, change + 8192, in.size()), -1);
    const float ordinary = std::max(LargestStep(before.left), LargestStep(after.left));
    EXPECT_LE(LargestStep(out.left, 8192), ordinary * 1.05f + 0.01f);
    EXPECT_LE(LargestStep(out.right, 8192), std::max(LargestStep(before.right), LargestStep(after.right)) * 1.05f + 0.01f);
}

// A control automated through its range during a render: every change
// means a new instance, and the audio stays continuous.
TEST(SettingChange, AutomationGivesContinuousAudio) {
    struct Case {
        const char *name;
        const char *symbol;
        float from, to;
    };
    for (const Case &c : {Case{"quadplace", "towards_left", -100, 100}, Case{"quadspread", "crossfeed", -100, 100},
                          Case{"quadrebalance", "rear_level", -40, 20}}) {
        SCOPED_TRACE(c.name);
        const Stereo in = Signal(96000);
        TestHost host(c.name, HostSetup{48000, 4096, true});
        ASSERT_TRUE(host.Ok()) << host.Error();
        Stereo out{std::vector<float>(in.size()), std::vector<float>(in.size())};
        constexpr uint32_t block = 128;
        float ordinary = 0;
        for (float v : {c.from, c.to, (c.from + c.to) / 2}) {
            const Stereo fixed = Offline(c.name, {{c.symbol, v}}, in);
            ordinary = std::max({ordinary, LargestStep(fixed.left), LargestStep(fixed.right)});
        }
        for (size_t at = 0; at < in.size(); at += block) {
            host.SetControl(c.symbol, c.from + (c.to - c.from) * static_cast<float>(at) / in.size());
            host.Cycle(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, block);
        }
        EXPECT_LE(LargestStep(out.left), ordinary * 1.1f + 0.01f);
        EXPECT_LE(LargestStep(out.right), ordinary * 1.1f + 0.01f);
    }
}

// The reference of a moving operator that starts again every span: a fresh
// instance of the deliverable over each span's frames.
Stereo Cycles(const std::string &name, const Settings &gadgets, const Stereo &in, uint64_t span) {
    std::string why;
    const auto *op = quadfx::plugin::SharedOperator(qtest::lv2::BundleDir() + "/operators/" + name + ".so", &why);
    EXPECT_NE(op, nullptr) << why;
    const auto about = quadfx::plugin::DescribePlugin(*op);
    quadfx::GadgetValues values = quadfx::DefaultValues(*op);
    for (const auto &c : about.controls)
        if (gadgets.count(c.symbol) && c.gadget >= 0) values[c.gadget] = static_cast<int32_t>(gadgets.at(c.symbol));
    Stereo out{std::vector<float>(in.size()), std::vector<float>(in.size())};
    for (size_t start = 0; start < in.size(); start += span) {
        quadfx::InstanceSetup setup;
        setup.sampleRate = 48000;
        setup.timing = *quadfx::ChooseSpan(span, 48000);
        setup.maxBlockFrames = 4096;
        setup.values = &values;
        auto instance = quadfx::Instance::Start(*op, setup, &why);
        EXPECT_TRUE(instance) << why;
        for (size_t at = start; at < std::min<size_t>(start + span, in.size()); at += 4096) {
            const auto n = static_cast<uint32_t>(std::min<size_t>({4096, start + span - at, in.size() - at}));
            std::vector<StereoFrame> frames(n);
            for (uint32_t i = 0; i < n; ++i)
                frames[i] = {static_cast<int16_t>(std::lround(in.left[at + i] * 32768)),
                             static_cast<int16_t>(std::lround(in.right[at + i] * 32768))};
            EXPECT_TRUE(instance->Process(frames.data(), frames.data(), n)) << instance->Failure();
            for (uint32_t i = 0; i < n; ++i) {
                out.left[at + i] = frames[i].left / 32768.0f;
                out.right[at + i] = frames[i].right / 32768.0f;
            }
        }
    }
    return out;
}

TEST(Span, TheMotionStartsAgainAfterEachSpan) {
    const Stereo in = Signal(48000);
    const Stereo reference = Cycles("quadorbit", {{"speed", 2}}, in, 12000);
    TestHost host("quadorbit", HostSetup{48000, 4096, true});
    ASSERT_TRUE(host.Ok()) << host.Error();
    host.SetControl("speed", 2);
    host.SetControl("span", 0.25f);
    // The first block asks for these settings; the instance arrives after it.
    // Restarting the transport at 0 makes the first span exact too.
    std::vector<float> scratch(512);
    host.SendPosition(0, false);
    for (int i = 0; i < 8; ++i) {
        std::vector<float> silence(512, 0.0f);
        host.Cycle(silence.data(), silence.data(), scratch.data(), scratch.data(), 512);
    }
    host.SendPosition(0, true);
    Stereo out;
    host.Process(in.left, in.right, out.left, out.right, 300);
    EXPECT_EQ(FirstDifference(out.left, reference.left, 0, in.size()), -1);
    EXPECT_EQ(FirstDifference(out.right, reference.right, 0, in.size()), -1);
}

TEST(Transport, PlaybackFromTheStartEqualsARender) {
    const Stereo in = Signal(48000);
    const Settings settings{{"start_towards_left", 100}, {"end_towards_front", -100}, {"span", 1}};
    const Stereo render = Offline("quadglide", settings, in);
    TestHost host("quadglide", HostSetup{48000, 4096, true});
    ASSERT_TRUE(host.Ok()) << host.Error();
    for (const auto &[symbol, value] : settings) host.SetControl(symbol, value);
    // Stopped at the start for a while (the host plays silence), then rolling.
    std::vector<float> silence(1024, 0.0f), scratch(1024);
    host.SendPosition(0, false);
    for (int i = 0; i < 20; ++i) host.Cycle(silence.data(), silence.data(), scratch.data(), scratch.data(), 1024);
    host.SendPosition(0, true);
    Stereo out;
    host.Process(in.left, in.right, out.left, out.right, 512);
    EXPECT_EQ(FirstDifference(out.left, render.left, 0, in.size()), -1);
    EXPECT_EQ(FirstDifference(out.right, render.right, 0, in.size()), -1);
}

TEST(Transport, ARelocationRestartsTheMotionThere) {
    const Stereo in = Signal(96000);
    const Settings settings{{"start_towards_left", 100}, {"end_towards_left", -100}, {"span", 2}};
    const Stereo render = Offline("quadglide", settings, in);
    TestHost host("quadglide", HostSetup{48000, 4096, true});
    ASSERT_TRUE(host.Ok()) << host.Error();
    for (const auto &[symbol, value] : settings) host.SetControl(symbol, value);
    std::vector<float> silence(512, 0.0f), scratch(512);
    host.SendPosition(0, false);
    for (int i = 0; i < 8; ++i) host.Cycle(silence.data(), silence.data(), scratch.data(), scratch.data(), 512);
    // Plays from the start, then jumps to frame 60000 and plays on from there.
    constexpr size_t jumpFrom = 20480, jumpTo = 60000;
    constexpr uint32_t block = 512;
    Stereo out{std::vector<float>(in.size()), std::vector<float>(in.size())};
    host.SendPosition(0, true);
    for (size_t at = 0; at < jumpFrom; at += block)
        host.Cycle(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, block);
    host.SendPosition(jumpTo, true);
    for (size_t at = jumpTo; at + block <= in.size(); at += block)
        host.Cycle(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, block);
    EXPECT_EQ(FirstDifference(out.left, render.left, 0, jumpFrom), -1);
    // After the new instance has come in (a lead of a few blocks, then the crossfade):
    const size_t settled = jumpTo + 16384;
    const size_t end = in.size() - in.size() % block;
    EXPECT_EQ(FirstDifference(out.left, render.left, settled, end), -1);
    EXPECT_EQ(FirstDifference(out.right, render.right, settled, end), -1);
}

// The playhead port gives the seconds into the span the transport has
// reached, after a relocation too, at a rate the deliverable runs at itself
// and at one it runs at half of; -1 for an operator that does not move.
TEST(Transport, ThePlayheadPortFollowsIt) {
    struct Case {
        const char *name;
        double rate;
        bool moving;
    } cases[] = {{"quadglide", 48000, true}, {"quadglide", 96000, true}, {"quadplace", 48000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " at " << c.rate);
        TestHost host(c.name, HostSetup{c.rate, 4096, true});
        ASSERT_TRUE(host.Ok()) << host.Error();
        constexpr uint32_t block = 512;
        std::vector<float> silence(block, 0.0f), scratch(block);
        const auto jumpTo = static_cast<int64_t>(5 * c.rate);  // of the 10 s span
        int64_t frame = 0;
        for (int64_t from : {int64_t{0}, jumpTo}) {
            host.SendPosition(from, true);
            for (frame = from; frame < from + static_cast<int64_t>(c.rate); frame += block)
                host.Cycle(silence.data(), silence.data(), scratch.data(), scratch.data(), block);
        }
        // Within a block: through the resampler the deliverable runs in its own chunks.
        EXPECT_NEAR(host.Playhead(), c.moving ? frame / c.rate : -1.0, block / c.rate);
    }
}

// Above 65535 Hz the deliverable runs at a half or a quarter of the rate:
// a front-centre source comes out at its level, late by the latency the
// plug-in reports, and run() still allocates nothing.
TEST(Rates, AboveTheDeliverablesRangeThroughTheResampler) {
    for (double rate : {88200.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        TestHost host("quadahead", HostSetup{rate, 4096, true});
        ASSERT_TRUE(host.Ok()) << host.Error();
        const size_t frames = static_cast<size_t>(rate);
        Stereo in{std::vector<float>(frames), std::vector<float>(frames)};
        for (size_t i = 0; i < frames; ++i)
            in.left[i] = in.right[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / rate));
        Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
        const bool watch = qtest::heap::Available();
        if (watch) qtest::heap::BeginSession();
        uint32_t allocations = 0;
        // Blocks of every size a host may send, mixed: the output must never
        // run dry and stay in time.
        const uint32_t sizes[] = {1000, 1, 4096, 37, 512};
        for (size_t at = 0, k = 0; at < frames; at += sizes[k++ % 5]) {
            const auto n = static_cast<uint32_t>(std::min<size_t>(sizes[k % 5], frames - at));
            if (watch) qtest::heap::Arm(0);
            host.RunAudio(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, n);
            if (watch) allocations += qtest::heap::Disarm().attempts;
            host.RunWorker();
        }
        if (watch) qtest::heap::EndSession();
        EXPECT_EQ(allocations, 0u);
        const auto latency = static_cast<size_t>(host.Latency());
        EXPECT_GT(latency, 0u);
        EXPECT_LT(latency, rate / 40);  // under 25 ms
        // Output = 0.707 of the mono sum, delayed by the latency.
        double error = 0, power = 0;
        for (size_t i = frames / 2; i < frames; ++i) {
            const double expected = 0.7071 * in.left[i - latency];
            error += (out.left[i] - expected) * (out.left[i] - expected);
            power += expected * expected;
        }
        EXPECT_LT(error / power, 1e-3) << "latency " << latency;
    }
}

// lv2file 0.95 lists a work:schedule feature it never fills in. The plug-in
// passes such a feature over and renders as in a host without a worker.
TEST(Features, AnUnfilledFeatureIsPassedOver) {
    const Stereo in = Signal(4800);
    TestHost host("quadorbit", HostSetup{48000, 4096, false, true});
    ASSERT_TRUE(host.Ok()) << host.Error();
    Stereo out;
    host.Process(in.left, in.right, out.left, out.right, 512);
    const Stereo want = Offline("quadorbit", {}, in, 512);
    EXPECT_EQ(out.left, want.left);
    EXPECT_EQ(out.right, want.right);
}

TEST(Log, ClippedInputIsReported) {
    TestHost host("quadahead");
    ASSERT_TRUE(host.Ok()) << host.Error();
    std::vector<float> loud(48000, 1.5f), out(48000);
    host.Process(loud, loud, out, out, 4800);
    bool reported = false;
    for (const auto &line : host.Log()) reported |= line.find("input samples clipped") != std::string::npos;
    EXPECT_TRUE(reported);
    EXPECT_NEAR(*std::max_element(out.begin() + 1000, out.end()), 0.7071 * 32767 / 32768, 1e-3);
}

}  // namespace

// A signal through the plug-in in blocks of 512 frames, a window's
// watching event every 12 000 frames (a quarter of a second).
void WatchedProcess(TestHost &host, const Stereo &in, Stereo &out) {
    out.left.assign(in.left.size(), 0.0f);
    out.right.assign(in.right.size(), 0.0f);
    for (size_t at = 0; at < in.left.size(); at += 512) {
        if (at % 12000 < 512) host.SendWatching();
        const auto n = static_cast<uint32_t>(std::min<size_t>(512, in.left.size() - at));
        host.Cycle(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, n);
    }
}

// The sum ports, read as the window reads them (PointOfSums over one
// frame), after 1.5 s of noise with a window watching: within 0.08 of the side of where a
// measurement can put the source at best; silence from the start, none.
TEST(MeasuredSums, PutTheDotWhereTheSettingsPutTheSource) {
    struct Case {
        Settings settings;
        double x, y;
    };
    const Case cases[] = {
        {{{"towards_left", 50}, {"towards_front", -20}}, 0.25, 0.6},
        {{{"towards_left", -100}, {"towards_front", 100}}, 1, 0},
        {{{"towards_left", 0}, {"towards_front", 0}}, 0.5, 0.5},
    };
    Stereo noise = Signal(72000, 48000, 0);
    noise.right = noise.left;
    for (const Case &c : cases) {
        TestHost host("quadplace", HostSetup{48000, 4096, false});
        ASSERT_TRUE(host.Ok()) << host.Error();
        for (const auto &[symbol, value] : c.settings) host.SetControl(symbol, value);
        std::vector<float> silence(512, 0.0f), scratch(512);
        host.SendWatching();
        host.Cycle(silence.data(), silence.data(), scratch.data(), scratch.data(), 512);
        auto sumsNow = [&] {
            const std::array<float, 5> ports = host.MeasuredSums();
            return std::array<double, 5>{ports[0], ports[1], ports[2], ports[3], ports[4]};
        };
        EXPECT_FALSE(quadfx::PointOfSums(sumsNow(), 1));
        Stereo out;
        WatchedProcess(host, noise, out);
        const auto dot = quadfx::PointOfSums(sumsNow(), 1);
        ASSERT_TRUE(dot) << c.x << ", " << c.y;
        const quadfx::PathPoint best = quadfx::MeasurableAs({c.x, c.y, 0});
        EXPECT_LT(std::hypot(dot->x - best.x, dot->y - best.y), 0.08) << dot->x << ", " << dot->y;
    }
}

// The audio side of the window's dot: with no window the sum ports stay at
// 0; while watching events come the probe fills them, until a second of
// frames after the last; a window attached in the process gets the output
// in the capture ring instead (measured from there to the same place) and
// the probe stays idle; after it detaches nothing is written. None of it
// changes a bit of the output. The activation the window sees: 0 while
// inactive, a new count at each activate.
TEST(WindowDot, TheAudioSideMeasuresOnlyForAWindow) {
    constexpr size_t Second = 48000;
    Stereo noise = Signal(6 * Second, 48000, 0);
    noise.right = noise.left;
    const Settings place{{"towards_left", 50}, {"towards_front", -20}};
    const quadfx::PathPoint best = quadfx::MeasurableAs({0.25, 0.6, 0});
    TestHost plain("quadplace", HostSetup{48000, 4096, false}), host("quadplace", HostSetup{48000, 4096, false});
    ASSERT_TRUE(plain.Ok() && host.Ok()) << host.Error();
    for (const auto &[symbol, value] : place) plain.SetControl(symbol, value), host.SetControl(symbol, value);
    Stereo expected, out;
    plain.Process(noise.left, noise.right, expected.left, expected.right, 512);
    out.left.resize(noise.size());
    out.right.resize(noise.size());
    const auto *capture = static_cast<const quadfx::lv2::CaptureAccess *>(host.ExtensionData(quadfx::lv2::CaptureUri));
    ASSERT_NE(capture, nullptr);
    const quadfx::plugin::FrameRing *ring = nullptr;
    std::unique_ptr<quadfx::plugin::PositionReader> reader;
    size_t at = 0;
    auto runTo = [&](size_t to, bool watching) {
        for (; at < to; at += 512) {
            if (watching && at % 12000 < 512) host.SendWatching();
            const auto n = static_cast<uint32_t>(std::min<size_t>(512, noise.size() - at));
            host.Cycle(noise.left.data() + at, noise.right.data() + at, out.left.data() + at, out.right.data() + at, n);
            if (reader) reader->Take(*ring);
        }
    };
    auto sumsNow = [&] {
        const std::array<float, 5> ports = host.MeasuredSums();
        return std::array<double, 5>{ports[0], ports[1], ports[2], ports[3], ports[4]};
    };
    auto near = [&](const std::optional<quadfx::PathPoint> &dot) {
        return dot && std::hypot(dot->x - best.x, dot->y - best.y) < 0.08;
    };
    runTo(Second, false);
    EXPECT_EQ(sumsNow(), (std::array<double, 5>{})) << "measured with no window";
    runTo(Second * 5 / 2, true);
    EXPECT_TRUE(near(quadfx::PointOfSums(sumsNow(), 1)));
    runTo(Second * 7 / 2 + 512, false);
    EXPECT_EQ(sumsNow(), (std::array<double, 5>{})) << "still measured a second after the last watching event";

    double rate = 0;
    ring = capture->attach(host.Instance(), &rate);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(rate, 48000);
    reader = std::make_unique<quadfx::plugin::PositionReader>(rate, quadfx::plugin::PositionProbe::FixedSmoothing);
    reader->Take(*ring);
    const uint64_t before = ring->Written();
    const size_t attachedAt = at;
    runTo(Second * 5, false);
    EXPECT_EQ(ring->Written() - before, at - attachedAt);
    EXPECT_TRUE(near(reader->Position()));
    EXPECT_EQ(sumsNow(), (std::array<double, 5>{})) << "the probe ran beside an attached window";
    capture->detach(host.Instance());
    const uint64_t detached = ring->Written();
    runTo(noise.size(), false);
    EXPECT_EQ(ring->Written(), detached);
    EXPECT_TRUE(out.left == expected.left && out.right == expected.right) << "the window changed the output";

    EXPECT_EQ(capture->activation(host.Instance()), 1u);
    host.Deactivate();
    EXPECT_EQ(capture->activation(host.Instance()), 0u);
    host.Activate();
    EXPECT_EQ(capture->activation(host.Instance()), 2u);
}

// What a careless or hostile host may hand the plug-in measures nothing and
// changes no bit: an atom:Object too short for its type (the bytes past it,
// beyond the sequence, those of a watching event's type), a watching type
// on an atom that is no object; and a window's detach more than it
// attached leaves the instance and its ring as they were.
TEST(WindowDot, MalformedEventsAndAStrayDetachChangeNothing) {
    Stereo noise = Signal(2 * 48000, 48000, 0);
    noise.right = noise.left;
    TestHost plain("quadplace", HostSetup{48000, 4096, false}), host("quadplace", HostSetup{48000, 4096, false});
    ASSERT_TRUE(plain.Ok() && host.Ok()) << host.Error();
    Stereo expected, out;
    plain.Process(noise.left, noise.right, expected.left, expected.right, 512);
    out.left.resize(noise.size());
    out.right.resize(noise.size());
    const auto *map = static_cast<const LV2_URID_Map *>(static_cast<const LV2_Feature *>(host.UridMapFeature())->data);
    const uint32_t object = map->map(map->handle, LV2_ATOM__Object), integer = map->map(map->handle, LV2_ATOM__Int),
                   watching = map->map(map->handle, quadfx::lv2::WatchingUri);
    auto atom = [](std::vector<uint32_t> words) {  // size, type, then the body's words
        std::vector<uint8_t> bytes(4 * words.size());
        std::memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    };
    const std::vector<uint8_t> malformed[] = {
        atom({0, object, 0, watching}),  // an empty object, the bytes after it a watching event's id and type
        atom({4, object, 0, watching}),  // room for the id only
        atom({8, integer, 0, watching}), // no object
    };
    const auto *capture = static_cast<const quadfx::lv2::CaptureAccess *>(host.ExtensionData(quadfx::lv2::CaptureUri));
    ASSERT_NE(capture, nullptr);
    const quadfx::plugin::FrameRing *ring = nullptr;
    uint64_t written = 0;
    for (size_t at = 0, block = 0; at < noise.size(); at += 512, ++block) {
        if (block == 90) {  // half way
            ring = capture->attach(host.Instance(), nullptr);
            ASSERT_NE(ring, nullptr);
            capture->detach(host.Instance());
            capture->detach(host.Instance());  // once more than attached
            written = ring->Written();
        }
        host.SendAtom(malformed[block % std::size(malformed)]);
        const auto n = static_cast<uint32_t>(std::min<size_t>(512, noise.size() - at));
        host.Cycle(noise.left.data() + at, noise.right.data() + at, out.left.data() + at, out.right.data() + at, n);
        ASSERT_EQ(host.MeasuredSums(), (std::array<float, 5>{})) << "measured at frame " << at;
    }
    EXPECT_EQ(ring->Written(), written) << "captured with no window";
    EXPECT_TRUE(out.left == expected.left && out.right == expected.right);
    EXPECT_EQ(capture->activation(host.Instance()), 1u);
}
