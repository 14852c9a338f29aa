// The window's edit queue under a reader slower and faster than its writer:
// whatever the ring holds or its overflow gathers, each parameter's edits
// reach the host as whole gestures (begin, values, end), ending on the last
// value written, also when the host refuses some of them (its output queue
// full) and takes them on a later flush.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "plugins/clap/clap_edit_queue.h"

namespace {

using quadfx::plugin::Edit;
using quadfx::plugin::EditQueue;

TEST(ClapEditQueue, GesturesStayWholeAndTheLastValueWins) {
    constexpr uint32_t gestures = 30, values = 400;
    // The last one past the first 64 ids: every parameter has a slot, however many the plug-in has.
    const std::vector<uint32_t> params = {0, 1, 2, 70};
    struct Case {
        int pause;        // how long the reader leaves the queue between drains (µs)
        int refuseEvery;  // the host refuses every n-th edit offered (0: none)
    } cases[] = {{0, 0}, {50, 0}, {2000, 0}, {0, 3}, {2000, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pause << " us, refusing every " << c.refuseEvery);
        EditQueue queue(71);
        std::atomic<bool> written{false};
        std::map<uint32_t, std::vector<Edit>> seen;
        int offered = 0;
        auto take = [&] {
            queue.Drain([&](const Edit &e) {
                if (c.refuseEvery && ++offered % c.refuseEvery == 0) return false;
                seen[e.param].push_back(e);
                return true;
            });
        };
        std::thread reader([&] {
            while (!written.load()) {
                take();
                std::this_thread::sleep_for(std::chrono::microseconds(c.pause));
            }
        });
        for (uint32_t g = 0; g < gestures; ++g)
            for (const uint32_t p : params) {
                queue.Push({EditQueue::Begin, p, 0});
                for (uint32_t v = 0; v < values; ++v) queue.Push({EditQueue::Value, p, double(g * values + v)});
                queue.Push({EditQueue::End, p, 0});
            }
        written.store(true);
        reader.join();
        for (int k = 0; k < 2000; ++k) take();  // each call sends at least one edit before a refusal
        for (const uint32_t p : params) {
            SCOPED_TRACE(p);
            const std::vector<Edit> &edits = seen[p];
            ASSERT_FALSE(edits.empty());
            bool open = false;
            double last = -1;
            for (const Edit &e : edits) {
                ASSERT_EQ(open, e.type != EditQueue::Begin);  // a begin opens, values and an end need one open
                if (e.type != EditQueue::Value) open = !open;
                else {
                    ASSERT_GE(e.value, last);  // in order
                    last = e.value;
                }
            }
            EXPECT_FALSE(open);
            EXPECT_EQ(last, double(gestures * values - 1));
        }
    }
}

}  // namespace
