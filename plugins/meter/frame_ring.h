// The last stretch of a plug-in's stereo output, handed from the audio
// thread to its readers (the windows' timers) without locks: one writer; a
// reader changes nothing in the ring, so several may read it, each keeping
// its own place. Frames are kept in 16-bit steps, as a 16-bit file of the output
// holds them (what `quadfx plot` measures): the plug-ins' output is made of
// such steps at the rates their operators run at, so nothing is lost there,
// and half the bytes of floats make the copy cheaper. Above those rates
// (the output resampled) each sample is rounded to the nearest step. The writer never waits: when the reader falls behind, the oldest
// frames are overwritten, and the reader learns it from the counters and
// takes up again at the oldest frame still whole.
//
// The writer announces the frames it is about to write (begun) before it
// writes them and counts them written after; a reader copies, then looks at
// begun again, and drops what the writer may have overwritten meanwhile (a
// sequence lock over the slots, as Snapshot's over its values).
#ifndef QUADFX_PLUGINS_METER_FRAME_RING_H
#define QUADFX_PLUGINS_METER_FRAME_RING_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/isa/isa.h"

namespace quadfx::plugin {

// Frames a reader got: stream frame first on, count of them.
struct FrameRun {
    uint64_t first = 0;  // the stream frame (frames written before it) of the first one copied
    uint32_t count = 0;  // frames copied
};

class FrameRing {
public:
    static constexpr uint32_t MinFrames = 1u << 15;  // 0.68 s at 48 kHz: a late timer tick or two

    // Room for at least half a second at rate and MinFrames, a power of two;
    // isa: the copy's vector path (AVX2 or SSE2; every one stores the same
    // steps). Allocates (call off the audio thread).
    explicit FrameRing(double rate, VectorIsa isa = VectorIsaChosen());

    // Audio thread: n frames of Lt and Rt at float scale (full scale 1).
    // Allocates nothing, takes no lock, makes no system call, never waits.
    void Write(const float *lt, const float *rt, uint32_t n);

    // The reader: frames written so far.
    uint64_t Written() const { return written_.load(std::memory_order_acquire); }

    // The reader: up to max frames from stream frame `from` on into
    // frames (Lt, Rt interleaved, 2 max values), those before the oldest
    // whole frame skipped (run.first is later than from then; none are
    // copied when from is past the newest).
    FrameRun Read(uint64_t from, int16_t *frames, uint32_t max) const;

    uint32_t Capacity() const { return mask_ + 1; }

    // Unique to this ring in the process: a reader that finds another ring
    // at the same address knows it from this.
    uint64_t Id() const { return id_; }

private:
    std::vector<int16_t> slots_;          // frame f's Lt at 2 (f & mask_), its Rt after it
    uint32_t mask_;                       // Capacity() - 1
    uint64_t id_;                         // from a process-wide count
    // The copy into the slots, for the process's vector set.
    void (*pairs_)(const float *lt, const float *rt, int16_t *out, uint32_t n);
    std::atomic<uint64_t> begun_{0};      // frames the writer has started writing
    std::atomic<uint64_t> written_{0};    // frames written whole
};

}  // namespace quadfx::plugin

#endif
