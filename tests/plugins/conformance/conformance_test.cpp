// Every plug-in in every standard, through what hosts do every day: a render
// from the first frame with settings given before activation, with and
// without a transport (and one whose positions make no sense); a reset, a
// reload of the module and a NaN control give a fresh instance; a change
// takes effect within a bound however long the session; loops of the span
// and locates never leave a gap; bounces give the same bits every run, a
// change landing on its frame offline; create and destroy cycles keep the
// heap flat.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "tests/plugins/audio_thread_watch.h"
#include "tests/plugins/conformance/harness.h"
#include "tests/plugins/lv2/lv2_test_host.h"
#include "tests/plugins/plugin_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/deliverables.h"
#include "tests/support/elf_reader.h"
#include "tests/support/heap_watch.h"

namespace {

namespace fs = std::filesystem;
using namespace qtest::conformance;
using qtest::plugins::Stereo;
using quadfx::plugin::ControlKind;

constexpr int Rate = 48000;

struct Param {
    Standard standard;
    std::string name;
};

// How ctest lists a case: "LV2 quadplace".
void PrintTo(const Param &p, std::ostream *out) { *out << NameOf(p.standard) << " " << p.name; }

// A whole signal in blocks whose sizes cycle through blocks; script(at, n)
// may set controls and gives the block's position (null: none).
using Script = std::function<const Position *(size_t at, uint32_t n)>;

Stereo Play(Harness &h, const Stereo &in, const std::vector<uint32_t> &blocks, const Script &script = {}) {
    Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
    size_t k = 0;
    for (size_t at = 0; at < in.left.size(); ++k) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(blocks[k % blocks.size()], in.left.size() - at));
        const Position *position = script ? script(at, n) : nullptr;
        h.Process(in.left.data() + at, in.right.data() + at, out.left.data() + at, out.right.data() + at, n, position);
        h.Between();
        at += n;
    }
    return out;
}

// The first frame from `from` on where a and b differ; -1 for none.
long FirstDifference(const Stereo &a, const Stereo &b, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < a.left.size() && i < b.left.size() && i < to; ++i)
        if (a.left[i] != b.left[i] || a.right[i] != b.right[i]) return static_cast<long>(i);
    return a.left.size() == b.left.size() ? -1 : static_cast<long>(std::min(a.left.size(), b.left.size()));
}

// The longest run of frames, from `from` on, with both channels exactly 0.
size_t LongestSilence(const Stereo &s, size_t from) {
    size_t longest = 0, run = 0;
    for (size_t i = from; i < s.left.size(); ++i) {
        run = s.left[i] == 0.0f && s.right[i] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

Stereo Slice(const Stereo &s, size_t from, size_t to) {
    return Stereo{{s.left.begin() + from, s.left.begin() + to}, {s.right.begin() + from, s.right.begin() + to}};
}

class Conformance : public testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        monitor_ = GetParam().name == "decoder" || GetParam().name == "headphones";
        about_ = Describe(GetParam().name);
        if (monitor_) about_.name = GetParam().name;
        ASSERT_FALSE(about_.name.empty()) << "no deliverable " << GetParam().name;
    }
    std::unique_ptr<Harness> Make(bool unload = false) {
        auto h = MakeHarness(GetParam().standard, GetParam().name, HarnessSetup{Rate, 8192, unload});
        EXPECT_TRUE(h->Ok());
        return h;
    }
    bool Moving() const { return about_.moving; }
    bool Random() const { return GetParam().name == "quadwander"; }  // rand() is not seeded in a plug-in
    int SpanControl() const { return Moving() ? static_cast<int>(about_.controls.size()) - 1 : -1; }

    // Settings away from the defaults (by control), with the span given.
    std::vector<double> Settings(double spanSeconds) const {
        std::vector<double> values = qtest::plugins::OtherValues(about_);
        if (Moving()) values.push_back(spanSeconds);
        return values;
    }
    // Whether the first control is a setting to change, and a value for it other than values[0].
    bool Changeable() const { return !about_.controls.empty() && about_.controls[0].kind != ControlKind::Span; }
    double OtherFirst(const std::vector<double> &values) const {
        const auto &c = about_.controls[0];
        return c.kind == ControlKind::Choice ? std::fmod(values[0] + 1, c.entries.size())
                                             : (values[0] == c.maximum ? c.minimum : c.maximum);
    }
    static void SetAll(Harness &h, const std::vector<double> &values) {
        for (size_t i = 0; i < values.size(); ++i) h.Set(i, values[i]);
    }

    // What `quadfx process` writes for in, with values by gadget (none: the
    // defaults); a moving operator's span is the file's length.
    Stereo Expected(const Stereo &in, const std::vector<double> &values) {
        const fs::path dir = fs::temp_directory_path() /
                             ("quadfx-conformance-" + GetParam().name + "-" + std::to_string(getpid()));
        fs::create_directories(dir);
        EXPECT_TRUE(qtest::plugins::WriteWav(dir / "in.wav", in, Rate));
        std::vector<double> gadgets(values.begin(), values.begin() + std::min(values.size(), about_.controls.size() - (Moving() ? 1 : 0)));
        const auto run = qtest::RunChild(
            qtest::plugins::QuadfxProcess(QUADFX_BIN, GetParam().name, dir / "in.wav", dir / "out.wav", gadgets), 60);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        Stereo out = qtest::plugins::ReadWav(dir / "out.wav");
        fs::remove_all(dir);
        return out;
    }

    quadfx::plugin::PluginDescription about_;
    bool monitor_ = false;  // the decoder or the headphone monitor: no operator, no controls
};

// Rolling from `from` at every block.
Script Rolling(Position &p, int64_t from = 0) {
    return [&p, from](size_t at, uint32_t) {
        p = Position{true, from + static_cast<int64_t>(at)};
        return &p;
    };
}

TEST_P(Conformance, RendersQuadfxProcessFromTheFirstFrame) {
    if (Random()) GTEST_SKIP() << "rand() is not seeded in a plug-in";
    if (monitor_) GTEST_SKIP() << "not an operator: tested against quadfx decode in its own tests";
    constexpr size_t Frames = 72000;
    const Stereo in = qtest::plugins::Noise(Frames, 7);
    const auto values = Settings(static_cast<double>(Frames) / Rate);
    const Stereo expected = Expected(in, values);
    ASSERT_EQ(expected.left.size(), Frames);
    Position p;
    struct Case {
        const char *what;
        bool offline;
        std::vector<uint32_t> blocks;
        Script script;
    };
    const Case cases[] = {
        {"no transport", false, {1, 37, 1000, 480}, {}},
        {"rolling from the first block", false, {480}, Rolling(p)},
        {"rolling, an offline bounce", true, {64, 4999}, Rolling(p)},
        // A host whose positions make no sense: 0, 8192, 0, 8192, ...
        {"positions alternating 0 and 8192", false, {8192},
         [&p](size_t at, uint32_t) {
             p = Position{true, (at / 8192) % 2 ? 8192 : 0};
             return &p;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto h = Make();
        SetAll(*h, values);
        ASSERT_TRUE(h->Activate(c.offline));
        EXPECT_EQ(FirstDifference(Play(*h, in, c.blocks, c.script), expected), -1);
    }
    // The settings given with the first block, after activation: offline they
    // hold from its first frame; so they do in real time where the core has
    // its own worker to wait for (VST3, CLAP; an LV2 host's worker may run
    // only between blocks).
    for (bool offline : {true, false}) {
        if (!offline && GetParam().standard == Standard::Lv2) continue;
        SCOPED_TRACE(offline ? "settings with the first block, offline" : "settings with the first block, real time");
        auto h = Make();
        ASSERT_TRUE(h->Activate(offline));
        bool first = true;
        Harness *raw = h.get();
        EXPECT_EQ(FirstDifference(Play(*h, in, {480}, [&](size_t at, uint32_t) {
                                      if (first) SetAll(*raw, values);
                                      first = false;
                                      p = Position{true, static_cast<int64_t>(at)};
                                      return &p;
                                  }),
                                  expected),
                  -1);
    }
}

TEST_P(Conformance, ResetReloadNaNAndOutOfRangeGiveAFreshInstance) {
    if (Random()) GTEST_SKIP() << "rand() is not seeded in a plug-in";
    constexpr size_t Frames = 36000;
    const Stereo in = qtest::plugins::Noise(Frames, 5);
    Stereo loud = qtest::plugins::Noise(48000, 9);
    for (float &s : loud.left) s *= 3;
    const auto values = Settings(static_cast<double>(Frames) / Rate);
    Stereo expected, defaults;
    if (monitor_) {
        auto fresh = Make();
        ASSERT_TRUE(fresh->Activate(false));
        expected = defaults = Play(*fresh, in, {512});
    } else {
        expected = Expected(in, values);
        defaults = Expected(in, {});
    }
    Position p;
    {
        SCOPED_TRACE("reset after a second of loud input with a transport");
        auto h = Make();
        SetAll(*h, values);
        ASSERT_TRUE(h->Activate(false));
        Play(*h, loud, {512}, Rolling(p, 12345));
        h->Reset();
        EXPECT_EQ(FirstDifference(Play(*h, in, {512}), expected), -1);
    }
    {
        SCOPED_TRACE("a new instance after the module was unloaded");
        {
            auto first = Make(true);
            SetAll(*first, values);
            ASSERT_TRUE(first->Activate(false));
            Play(*first, loud, {512});
        }
        auto h = Make(true);
        if (Moving()) h->Set(SpanControl(), values.back());  // the span as quadfx has it; the rest left alone
        ASSERT_TRUE(h->Activate(false));
        EXPECT_EQ(FirstDifference(Play(*h, in, {512}), defaults), -1);
    }
    {
        SCOPED_TRACE("NaN in every control but the span");
        auto h = Make();
        for (size_t i = 0; i < about_.controls.size(); ++i)
            h->Set(i, static_cast<int>(i) == SpanControl() ? values.back() : std::numeric_limits<double>::quiet_NaN());
        ASSERT_TRUE(h->Activate(false));
        EXPECT_EQ(FirstDifference(Play(*h, in, {512}), defaults), -1);
    }
    if (!monitor_ && Changeable()) {
        SCOPED_TRACE("every setting far above its range");
        auto h = Make();
        std::vector<double> above = values, top = values;
        for (size_t i = 0; i < about_.controls.size(); ++i) {
            if (static_cast<int>(i) == SpanControl()) continue;
            above[i] = about_.controls[i].maximum + 1000;
            top[i] = about_.controls[i].maximum;
        }
        SetAll(*h, above);
        ASSERT_TRUE(h->Activate(false));
        EXPECT_EQ(FirstDifference(Play(*h, in, {512}), Expected(in, top)), -1);
    }
}

// A change of the first control, at frame 24000 of a run rolling from 1 s
// or from 1 h on the timeline, in blocks of 64 at a host's real-time mode:
// its first effect comes within 2048 frames (a lead of two blocks and 20 ms,
// the 512 frames a new instance runs unheard, a block), and for a moving
// operator the time to bring it to its place in the span (a frame per 64 of
// the place). An operator that does not move takes the same time at 1 h as
// at 1 s.
TEST_P(Conformance, AChangeTakesEffectWithinABound) {
    if (Random() || !Changeable()) GTEST_SKIP() << "no setting to change, or no repeatable output";
    constexpr size_t Frames = 48000, ChangeAt = 24000;
    constexpr double SpanSeconds = 7;
    const Stereo in = qtest::plugins::Noise(Frames, 3);
    const auto values = Settings(SpanSeconds);
    const double other = OtherFirst(values);
    long lags[2] = {};
    const int64_t starts[2] = {Rate, 3600ll * Rate};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k ? "at 1 h" : "at 1 s");
        Stereo out[2];
        for (int changed = 0; changed < 2; ++changed) {
            auto h = Make();
            SetAll(*h, values);
            ASSERT_TRUE(h->Activate(false));
            Position p;
            Harness *raw = h.get();
            out[changed] = Play(*h, in, {64}, [&](size_t at, uint32_t n) {
                if (changed && at <= ChangeAt && ChangeAt < at + n) raw->Set(0, other, static_cast<uint32_t>(ChangeAt - at));
                p = Position{true, starts[k] + static_cast<int64_t>(at)};
                return &p;
            });
        }
        const long first = FirstDifference(out[1], out[0]);
        ASSERT_GE(first, static_cast<long>(ChangeAt));
        lags[k] = first - static_cast<long>(ChangeAt);
        const auto place = Moving() ? static_cast<uint64_t>(starts[k] + ChangeAt) % static_cast<uint64_t>(SpanSeconds * Rate) : 0;
        EXPECT_LE(lags[k], static_cast<long>(2048 + place / 64));
    }
    if (!Moving()) {
        EXPECT_EQ(lags[0], lags[1]);
    }
}

// With a span of one second: loops of the span and of twice it, a locate to
// a span boundary and a locate at every block for a second never leave a
// silent stretch; after a wrap of a loop the output is that of the looped
// region rendered on its own (once the old instance has faded out).
TEST_P(Conformance, LoopsAndLocatesLeaveNoGap) {
    if (!Moving()) GTEST_SKIP() << "does not move over a span";
    constexpr size_t Span = Rate, Frames = 4 * Rate;
    constexpr size_t Gap = 32;  // frames of silence that count as a gap
    const Stereo in = qtest::plugins::Noise(Frames, 13);
    const auto values = Settings(1.0);
    auto render = [&](const Script &script) {
        auto h = Make();
        SetAll(*h, values);
        EXPECT_TRUE(h->Activate(false));
        return Play(*h, in, {64}, script);
    };
    Position p;
    for (size_t loop : {Span, 2 * Span}) {
        SCOPED_TRACE("a loop of " + std::to_string(loop) + " frames");
        const Stereo out = render([&](size_t at, uint32_t) {
            p = Position{true, static_cast<int64_t>(at % loop)};
            return &p;
        });
        EXPECT_LT(LongestSilence(out, 2048), Gap);
        if (Random()) continue;
        for (size_t from = loop; from + loop <= Frames; from += loop) {
            auto h = Make();
            SetAll(*h, values);
            ASSERT_TRUE(h->Activate(false));
            const Stereo alone = Play(*h, Slice(in, from, from + loop), {64});
            EXPECT_EQ(FirstDifference(Slice(out, from, from + loop), alone, 256), -1) << "the pass from " << from;
        }
    }
    {
        SCOPED_TRACE("a locate to a span boundary");
        const Stereo out = render([&](size_t at, uint32_t) {
            p = Position{true, static_cast<int64_t>(at < 30016 ? at : at - 30016 + 2 * Span)};
            return &p;
        });
        EXPECT_LT(LongestSilence(out, 2048), Gap);
    }
    {
        SCOPED_TRACE("a locate at every block for a second");
        uint32_t seed = 1;
        int64_t last = 0;
        const Stereo out = render([&](size_t at, uint32_t n) {
            if (at < Span) {
                seed = seed * 1664525u + 1013904223u;
                last = seed % (8 * Span);
            } else {
                last += n;
            }
            p = Position{true, last};
            return &p;
        });
        EXPECT_LT(LongestSilence(out, 2048), Gap);
    }
}

// A bounce rolling from 0 with a change of the first control: offline, the
// same bits in blocks of 64 twice and of 480, the change first heard on its
// frame or after (within the 512 frames a new instance runs unheard and the
// crossfade), and up to it the output of quadfx process; in real-time mode
// run as fast as the machine goes, the same bits twice.
TEST_P(Conformance, BouncesGiveTheSameBitsEveryRun) {
    if (Random()) GTEST_SKIP() << "rand() is not seeded in a plug-in";
    if (monitor_) GTEST_SKIP() << "not an operator: no instances, nothing planned ahead";
    constexpr size_t Frames = 60000;
    // LV2 takes a change at the start of a block: one both block sizes share.
    const size_t changeAt = GetParam().standard == Standard::Lv2 ? 28800 : 30037;
    const Stereo in = qtest::plugins::Noise(Frames, 21);
    const auto values = Settings(static_cast<double>(Frames) / Rate);
    const bool change = Changeable();
    const double other = change ? OtherFirst(values) : 0;
    auto bounce = [&](bool offline, uint32_t block, bool withChange) {
        auto h = Make();
        SetAll(*h, values);
        EXPECT_TRUE(h->Activate(offline));
        Position p;
        Harness *raw = h.get();
        return Play(*h, in, {block}, [&](size_t at, uint32_t n) {
            if (withChange && at <= changeAt && changeAt < at + n) raw->Set(0, other, static_cast<uint32_t>(changeAt - at));
            p = Position{true, static_cast<int64_t>(at)};
            return &p;
        });
    };
    const Stereo offline = bounce(true, 64, change);
    EXPECT_EQ(FirstDifference(bounce(true, 64, change), offline), -1) << "offline, again";
    EXPECT_EQ(FirstDifference(bounce(true, 480, change), offline), -1) << "offline in blocks of 480";
    EXPECT_EQ(FirstDifference(offline, Expected(in, values), 0, changeAt), -1) << "offline against quadfx process";
    if (change) {
        const long first = FirstDifference(offline, bounce(true, 64, false));
        EXPECT_GE(first, static_cast<long>(changeAt));
        EXPECT_LE(first, static_cast<long>(changeAt + 512 + Rate / 200));
    }
    const Stereo realtime = bounce(false, 64, change);
    EXPECT_EQ(FirstDifference(bounce(false, 64, change), realtime), -1) << "real-time mode, unpaced, again";
}

// Create, activate, one block, destroy and unload the module, again and
// again: the heap in use does not grow (by 64 kB at most, over 200 cycles).
TEST_P(Conformance, CreateAndDestroyCyclesKeepTheHeapFlat) {
    // The headphone monitor loads its response set each time (80 ms): fewer
    // cycles still show a leak of a few kB a cycle.
    constexpr int Warm = 10;
    const int Cycles = GetParam().name == "headphones" ? 40 : 200;
    const Stereo in = qtest::plugins::Noise(256, 1);
    const auto values = Settings(3.0);
    auto cycle = [&] {
        auto h = Make(true);
        SetAll(*h, values);
        ASSERT_TRUE(h->Activate(false));
        Play(*h, in, {256});
    };
    for (int i = 0; i < Warm; ++i) cycle();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < Cycles; ++i) cycle();
    const size_t after = mallinfo2().uordblks;
    EXPECT_LE(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes over " << Cycles << " cycles";
}

// The audio thread in real-time mode through everything above at once: a
// stopped then rolling transport, a change, positions alternating 0 and
// 8192, a locate at every block, a reset where the standard allows one
// there (CLAP): no allocation, no system call, no lock.
TEST_P(Conformance, TheAudioThreadAllocatesNothingMakesNoSystemCallAndTakesNoLock) {
    constexpr uint32_t Block = 256;
    constexpr size_t Steps = 300;
    const Stereo in = qtest::plugins::Noise(Block, 17);
    const auto values = Settings(2.0);
    const bool change = Changeable();
    const double other = change ? OtherFirst(values) : 0;
    std::vector<float> left(Block), right(Block);
    uint32_t seed = 5;
    Position p;
    auto step = [&](Harness &h, size_t i) {
        if (change && i == 80) h.Set(0, other);
        if (i == 220) h.AudioThreadReset();
        int64_t frame = static_cast<int64_t>(i >= 50 ? (i - 50) * Block : 0);
        if (i >= 120 && i < 160) frame = i % 2 ? 8192 : 0;
        if (i >= 170 && i < 200) frame = (seed = seed * 1664525u + 1013904223u) % 1000000;
        p = Position{i >= 50, frame};
        h.Process(in.left.data(), in.right.data(), left.data(), right.data(), Block, &p);
    };
    if (qtest::heap::Available()) {
        auto h = Make();
        SetAll(*h, values);
        ASSERT_TRUE(h->Activate(false));
        uint32_t allocations = 0, frees = 0;
        qtest::heap::BeginSession();
        for (size_t i = 0; i < Steps; ++i) {
            qtest::heap::Arm(0);
            step(*h, i);
            const auto activity = qtest::heap::Disarm();
            allocations += activity.attempts;
            frees += activity.frees;
            h->Between();
        }
        qtest::heap::EndSession();
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(frees, 0u);
    }
    std::unique_ptr<Harness> h;
    const auto r = qtest::plugins::WatchAudioSteps(
        [&] {
            h = MakeHarness(GetParam().standard, GetParam().name, HarnessSetup{Rate, 8192, false});
            if (!h->Ok()) return false;
            SetAll(*h, values);
            return h->Activate(false);
        },
        Steps, [&](size_t i) { step(*h, i); }, [&](size_t) { h->Between(); });
    if (r.syscalls == -3) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_GE(r.syscalls, 0) << "the watched child failed";
    EXPECT_EQ(r.syscalls, 0) << "first system call: " << r.firstSyscall;
    EXPECT_EQ(r.locks, 0);
}

// A module a host opens reaches a thread variable of the general model
// through __tls_get_addr, which allocates that variable's block on a
// thread's first use: on an audio thread, an allocation. Ours use the
// initial-exec model and so import no __tls_get_addr.
TEST(PluginModules, ReachTheirThreadVariablesWithoutTlsGetAddr) {
    const std::string lv2 = qtest::lv2::BundleDir();
    for (const std::string &module : {lv2 + "/quadfx_lv2.so", lv2 + "/quadfx_lv2_ui.so",
                                      std::string(QUADFX_VST3_BUNDLE) + "/Contents/x86_64-linux/quadfx.so",
                                      std::string(QUADFX_CLAP_DIR) + "/quadfx.clap"}) {
        const qtest::ElfDynamic elf = qtest::ReadElfDynamic(module);
        ASSERT_EQ(elf.error, "") << module;
        EXPECT_EQ(std::count(elf.imports.begin(), elf.imports.end(), "__tls_get_addr"), 0) << module;
    }
}

std::vector<Param> AllParams() {
    std::vector<Param> all;
    for (Standard s : {Standard::Lv2, Standard::Vst3, Standard::Clap})
        for (const std::string &name : qtest::DeliverableNames()) all.push_back({s, name});
    for (Standard s : {Standard::Lv2, Standard::Vst3, Standard::Clap})
        for (const char *name : {"decoder", "headphones"}) all.push_back({s, name});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Plugins, Conformance, testing::ValuesIn(AllParams()), [](const auto &info) {
    return std::string(NameOf(info.param.standard)) + "_" + info.param.name;
});

}  // namespace
