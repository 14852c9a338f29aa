// The window's edits on their way to the host: the main thread queues them,
// the next process or params flush sends them as output events (gesture
// begin, value, gesture end). One writer, one reader, no lock, no
// allocation. While the ring is full a parameter's edits gather in a slot of
// its own instead: the latest value wins, a begin and an end are kept (an
// end and a begin meeting there join the two gestures into one), so a long
// drag the host is slow to flush still reaches it as one gesture with its
// final value. Per parameter the order stays: ring entries, then its slot.
// An edit the host refuses (its output queue full) is sent first next time.
#ifndef QUADFX_PLUGINS_CLAP_EDIT_QUEUE_H
#define QUADFX_PLUGINS_CLAP_EDIT_QUEUE_H

#include <clap/events.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace quadfx::plugin {

struct Edit {
    uint16_t type = 0;  // CLAP_EVENT_PARAM_GESTURE_BEGIN, _VALUE or _GESTURE_END
    uint32_t param = 0;
    double value = 0;   // for a value
};

class EditQueue {
public:
    static constexpr uint32_t Capacity = 256;
    static constexpr uint16_t Begin = CLAP_EVENT_PARAM_GESTURE_BEGIN, Value = CLAP_EVENT_PARAM_VALUE,
                              End = CLAP_EVENT_PARAM_GESTURE_END;

    // A slot for each of the plug-in's parameters (ids 0 to params - 1),
    // made here so that neither thread allocates later.
    explicit EditQueue(uint32_t params) : slots_(new Slot[params]), slotCount_(params) {}

    // Main thread. Edits of an id past the parameters are dropped while the ring is full.
    void Push(const Edit &edit) {
        const uint32_t at = write_.load(std::memory_order_relaxed);
        Slot *slot = edit.param < slotCount_ ? &slots_[edit.param] : nullptr;
        uint64_t state = slot ? slot->state.load(std::memory_order_acquire) : 0;
        // Once a parameter's edits gather in its slot, its later ones follow them there.
        if (!(state & AnyMark) && at - read_.load(std::memory_order_acquire) < Capacity) {
            edits_[at % Capacity] = edit;
            write_.store(at + 1, std::memory_order_release);
            return;
        }
        if (!slot) return;
        if (edit.type == Value) slot->value.store(edit.value, std::memory_order_relaxed);
        for (;;) {
            // A slot filled anew waits for the ring entries before it.
            uint64_t marks = state & AnyMark, after = marks ? state >> 32 : at;
            if (edit.type == Begin) marks = (marks & EndMark) ? marks & ~EndMark : marks | BeginMark;
            else if (edit.type == End) marks |= EndMark;
            else marks |= ValueMark;
            if (slot->state.compare_exchange_weak(state, after << 32 | marks, std::memory_order_release,
                                                  std::memory_order_acquire))
                return;
        }
    }

    // The thread that flushes (audio or main, never both at once): every
    // queued edit, in order, to send(edit), which says whether the host took
    // it; at the first it did not, the rest wait for the next call.
    template <typename Send>
    void Drain(Send &&send) {
        for (; heldSent_ < heldCount_; ++heldSent_)
            if (!send(held_[heldSent_])) return;
        heldCount_ = heldSent_ = 0;
        uint32_t at = read_.load(std::memory_order_relaxed);
        for (const uint32_t end = write_.load(std::memory_order_acquire); at != end; ++at) {
            if (!send(edits_[at % Capacity])) return;
            read_.store(at + 1, std::memory_order_release);
        }
        for (uint32_t p = 0; p < slotCount_; ++p) {
            Slot &slot = slots_[p];
            uint64_t state = slot.state.load(std::memory_order_acquire);
            // Not yet while older ring entries are unread (they came in after the ring was read).
            while ((state & AnyMark) && static_cast<int32_t>(at - static_cast<uint32_t>(state >> 32)) >= 0) {
                // The value read before the slot is emptied: one read after could be
                // from the slot's next filling, newer than ring entries still to come.
                const double value = slot.value.load(std::memory_order_relaxed);
                if (!slot.state.compare_exchange_weak(state, 0, std::memory_order_acq_rel, std::memory_order_acquire))
                    continue;
                // The slot is empty now: what the host does not take waits in held_.
                if (state & BeginMark) held_[heldCount_++] = Edit{Begin, p, 0};
                if (state & ValueMark) held_[heldCount_++] = Edit{Value, p, value};
                if (state & EndMark) held_[heldCount_++] = Edit{End, p, 0};
                for (; heldSent_ < heldCount_; ++heldSent_)
                    if (!send(held_[heldSent_])) return;
                heldCount_ = heldSent_ = 0;
                break;
            }
        }
    }

private:
    static constexpr uint64_t BeginMark = 1, ValueMark = 2, EndMark = 4, AnyMark = 7;
    struct Slot {
        std::atomic<uint64_t> state{0};  // the ring's write index when it filled (high half), the marks (low)
        std::atomic<double> value{0};    // the latest value, when marked
    };
    static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<double>::is_always_lock_free);
    std::array<Edit, Capacity> edits_{};
    const std::unique_ptr<Slot[]> slots_;
    const uint32_t slotCount_;
    std::atomic<uint32_t> write_{0}, read_{0};
    std::array<Edit, 3> held_{};  // a slot's edits taken out and not all sent (the flushing thread's own)
    uint32_t heldCount_ = 0, heldSent_ = 0;
};

}  // namespace quadfx::plugin

#endif
