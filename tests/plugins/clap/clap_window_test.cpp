// The window's edits on their way out: a flush that starts while another
// is sending them (a host flushing from a second thread during process, or
// from within its own try_push) sends nothing twice.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "plugins/clap/clap_window.h"

namespace {

using quadfx::plugin::ClapWindow;
using quadfx::plugin::EditQueue;

struct Sink {
    ClapWindow *window = nullptr;
    clap_output_events_t out{};
    std::vector<uint16_t> sent;
    bool flushedWithin = false;
};

TEST(ClapWindowEdits, AFlushWithinAFlushSendsNothingTwice) {
    ClapWindow w;
    w.edits = std::make_unique<EditQueue>(2);
    for (const uint16_t type : {EditQueue::Begin, EditQueue::Value, EditQueue::Value, EditQueue::End})
        w.edits->Push({type, 0, 0.5});
    Sink sink;
    sink.window = &w;
    sink.out.ctx = &sink;
    sink.out.try_push = [](const clap_output_events_t *out, const clap_event_header_t *e) {
        auto &s = *static_cast<Sink *>(out->ctx);
        s.sent.push_back(e->type);
        if (!s.flushedWithin) {
            s.flushedWithin = true;
            quadfx::plugin::SendWindowEdits(*s.window, &s.out);
        }
        return true;
    };
    quadfx::plugin::SendWindowEdits(w, &sink.out);
    EXPECT_EQ(sink.sent, (std::vector<uint16_t>{EditQueue::Begin, EditQueue::Value, EditQueue::Value, EditQueue::End}));
    // The next flush sends what came in meanwhile.
    w.edits->Push({EditQueue::Begin, 1, 0});
    sink.sent.clear();
    quadfx::plugin::SendWindowEdits(w, &sink.out);
    EXPECT_EQ(sink.sent, std::vector<uint16_t>{EditQueue::Begin});
}

}  // namespace
