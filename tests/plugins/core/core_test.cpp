// The core with deliverables that fail: one that refuses to start and one
// that fails on its second block. The plug-in says why in the log and stays
// silent; the host goes on.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/core/controls.h"
#include "plugins/core/core.h"

namespace {

using quadfx::plugin::Core;

// Runs each failing operator through a Core for four blocks and checks two things: that the log
// holds the expected reason, and that both output channels end up all zero. Captured collects
// error and note lines alike, through a sink whose context points back at it, so it must outlive
// the Core that holds the sink.
struct Captured {
    std::vector<std::string> lines;
    quadfx::plugin::LogSink Sink() {
        quadfx::plugin::LogSink sink;
        sink.context = this;
        sink.error = [](void *c, const char *line) { static_cast<Captured *>(c)->lines.push_back(line); };
        sink.note = sink.error;
        return sink;
    }
    bool Says(const std::string &text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }
};

TEST(FailingDeliverable, StaysSilentAndSaysWhy) {
    struct Case {
        const char *name;
        const char *said;
    };
    for (const Case &c : {Case{"fails_init", "fails_init stays silent: fails_init failed to start"},
                          Case{"fails_block", "fails_block went silent: fails_block failed on the block at frame"}}) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto *op = quadfx::plugin::SharedOperator(std::string(QUADFX_MISBEHAVING_DIR) + "/" + c.name + ".so", &why);
        ASSERT_NE(op, nullptr) << why;
        Captured log;
        quadfx::plugin::CoreSetup setup;
        setup.maxBlock = 512;
        setup.log = log.Sink();
        auto core = Core::Create(*op, setup, &why);
        ASSERT_TRUE(core) << why;
        std::vector<float> in(512, 0.25f), left(512, 1.0f), right(512, 1.0f);
        for (int block = 0; block < 4; ++block)
            core->Process(in.data(), in.data(), left.data(), right.data(), 512, nullptr);
        EXPECT_TRUE(log.Says(c.said)) << (log.lines.empty() ? "(nothing logged)" : log.lines.front());
        EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return v == 0.0f; }));
        EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float v) { return v == 0.0f; }));
    }
}

}  // namespace

namespace {

// A worker the test runs itself: it keeps the pointer it is given, as some
// hosts do (Audacity's LV2 worker queues it), and does the work when told, or
// at once, inside schedule (as such a host does while it bounces).
struct HeldWork {
    quadfx::plugin::Core *core = nullptr;
    bool onTheSpot = false;
    std::vector<std::pair<uint32_t, const void *>> held;
    int scheduled = 0;
    quadfx::plugin::WorkQueue Queue() {
        quadfx::plugin::WorkQueue q;
        q.context = this;
        q.schedule = [](void *c, uint32_t size, const void *data) {
            auto &w = *static_cast<HeldWork *>(c);
            ++w.scheduled;
            if (w.onTheSpot && w.core) return w.core->Work(size, data);
            w.held.emplace_back(size, data);
            return true;
        };
        return q;
    }
    void RunHeld(int times = 1) {
        for (int t = 0; t < times; ++t)
            for (const auto &[size, data] : held) EXPECT_TRUE(core->Work(size, data));
        held.clear();
    }
};

// The well-behaved deliverable adds its slider's value to every sample: with
// a constant input of 8192 the output tells which settings are heard.
TEST(WorkMessages, AFloodOfChangesCoalescesAndTheNewestWins) {
    std::string why;
    const auto *op = quadfx::plugin::SharedOperator(std::string(QUADFX_MISBEHAVING_DIR) + "/well_behaved.so", &why);
    ASSERT_NE(op, nullptr) << why;
    for (bool onTheSpot : {false, true}) {
        SCOPED_TRACE(onTheSpot ? "worked on the spot" : "pointers kept and worked later, twice");
        const auto about = quadfx::plugin::DescribePlugin(*op);
        quadfx::plugin::ControlStore store(about);
        HeldWork work;
        work.onTheSpot = onTheSpot;
        Captured log;
        quadfx::plugin::CoreSetup setup;
        setup.maxBlock = 64;
        setup.work = work.Queue();
        setup.log = log.Sink();
        setup.controls = &store;
        auto core = Core::Create(*op, setup, &why);
        ASSERT_TRUE(core) << why;
        work.core = core.get();
        std::vector<float> in(64, 0.25f), left(64), right(64);
        bool silent = false;
        // A new value every block for 400 blocks; the worker runs every tenth.
        for (int block = 0; block < 400; ++block) {
            store.Set(0, block % 100 - 50);
            core->Process(in.data(), in.data(), left.data(), right.data(), 64, nullptr);
            for (float v : left) silent |= v == 0.0f;
            if (block % 10 == 9) work.RunHeld(2);
        }
        // While a wake-up is out, no other is sent: at most one per round of the worker.
        if (!onTheSpot) {
            EXPECT_LE(work.scheduled, 40);
        }
        store.Set(0, 37);
        long heard = -1;
        for (int block = 0; block < 64 && heard < 0; ++block) {
            core->Process(in.data(), in.data(), left.data(), right.data(), 64, nullptr);
            for (float v : left) silent |= v == 0.0f;
            if (std::all_of(left.begin(), left.end(), [](float v) { return v == (8192 + 37) / 32768.0f; }))
                heard = block * 64;
            work.RunHeld();
        }
        EXPECT_FALSE(silent);
        EXPECT_GE(heard, 0) << "the newest value never came through";
        EXPECT_LE(heard, 2048);
        // Anything but the core's own message is refused, and said once.
        const uint64_t garbage = 0x0123456789abcdefull;
        EXPECT_FALSE(core->Work(sizeof garbage, &garbage));
        EXPECT_FALSE(core->Work(sizeof garbage, &garbage));
        EXPECT_FALSE(core->Work(0, nullptr));
        EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                                [](const std::string &l) { return l.find("refused") != std::string::npos; }),
                  1);
    }
}

}  // namespace
