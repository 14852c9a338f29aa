// The core with deliverables that fail: one that refuses to start and one
// that fails on its second block. The plug-in says why in the log and stays
// silent; the host goes on.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/core/core.h"

namespace {

using quadfx::plugin::Core;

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
