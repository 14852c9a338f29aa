// Block form of the phase shifter: many outputs at once in vector lanes, each
// lane summing in the per-sample order, so the bits match QuadratureBlockPlain.
#include <cstring>

#include "common/signal/quadrature_lanes.h"
#include "common/signal/signal.h"

namespace {

using LanesKernel = void (*)(const QuadratureLanesJob &job);

// One instruction set: its lanes, its group of outputs per lane, its kernel
// (which lays out its own rows).
struct LaneSet {
    uint32_t width;     // doubles per vector
    uint32_t group;     // outputs per lane summed together
    LanesKernel kernel;
};

// Indexed by VectorIsa.
const LaneSet kLaneSets[VectorIsaCount] = {
    {2, QuadratureGroupSse2, QuadratureLanesSse2},
    {4, QuadratureGroupAvx2, QuadratureLanesAvx2},
    {8, QuadratureGroupAvx512, QuadratureLanesAvx512},
};

constexpr uint32_t kMaxWidth = 8;

// A full chunk spreads over whole groups at every width, so no chunk has more
// than QuadratureChunk lane outputs.
static_assert(QuadratureChunk % (2 * QuadratureGroupSse2) == 0 && QuadratureChunk % (4 * QuadratureGroupAvx2) == 0 &&
                  QuadratureChunk % (8 * QuadratureGroupAvx512) == 0,
              "a chunk must fill whole groups");

// Stack buffers, about 80 KB in all: the history line of a chunk (the N
// samples before it, then its rear samples), its transposed rows (perLane +
// N - 1 per lane) and the lane outputs of a chunk that is not full.
constexpr uint32_t kLineCapacity = QuadratureChunk + QuadratureLanesTaps;
constexpr uint32_t kRowsCapacity = QuadratureChunk + kMaxWidth * (QuadratureLanesTaps - 1);

// Writes samples 0..n-1 at ringWrite onward and advances it, leaving the ring
// as n single writes would: where n exceeds the slots, only the last lap stays.
void WriteRing(MaskedRing &ring, const int16_t *samples, uint32_t n) {
    const uint32_t slots = (ring.ringMask >> 1) + 1;
    uint32_t at = static_cast<uint32_t>(ring.ringWrite - ring.ringBase);
    if (n > slots) {
        at = (at + (n - slots)) & (slots - 1);
        samples += n - slots;
        n = slots;
    }
    const uint32_t first = n < slots - at ? n : slots - at;
    std::memcpy(ring.ringBase + at, samples, first * sizeof(int16_t));
    std::memcpy(ring.ringBase, samples + first, (n - first) * sizeof(int16_t));
    ring.ringWrite = ring.ringBase + ((at + n) & (slots - 1));
}

// One chunk of 1 <= count <= QuadratureChunk outputs.
void RunChunk(const LaneSet &set, QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t count,
              int16_t *line, double *rows, double *out) {
    const uint32_t width = set.width;
    const uint32_t taps = filter->taps;
    MaskedRing &ring = filter->ring;
    // Outputs per lane, in whole groups; the last lanes' outputs past count
    // are summed over zeros and dropped.
    const uint32_t groups = ((count + width - 1) / width + set.group - 1) / set.group;
    const uint32_t perLane = groups * set.group;
    // The last lane's stretch ends one short of this; the chunk's last rear
    // sample is read by no output of it.
    const uint32_t lineLength = width * perLane + taps;

    // Output i reads line[i .. i+N-1]: the N samples before ringWrite, oldest
    // first, then the chunk's rear samples, then zeros.
    const uint32_t slotMask = ring.ringMask >> 1;
    const uint32_t first = static_cast<uint32_t>(ring.ringWrite - ring.ringBase) - taps;
    // (the ring has more slots than taps, so it wraps at most once)
    const uint32_t from = first & slotMask;
    const uint32_t before = taps < slotMask + 1 - from ? taps : slotMask + 1 - from;
    std::memcpy(line, ring.ringBase + from, before * sizeof(int16_t));
    std::memcpy(line + before, ring.ringBase, (taps - before) * sizeof(int16_t));
    std::memcpy(line + taps, rear, count * sizeof(int16_t));
    std::memset(line + taps + count, 0, (lineLength - taps - count) * sizeof(int16_t));

    // Lane j's outputs are outputs j * perLane onward: a full chunk's go
    // straight to sums.
    const bool full = width * perLane == count;
    set.kernel(QuadratureLanesJob{line, perLane, taps, filter->coefficients, filter->runs, filter->runCount, rows,
                                  full ? sums : out});
    if (!full) std::memcpy(sums, out, count * sizeof(double));

    // The ring ends as the per-sample form leaves it.
    WriteRing(ring, rear, count);
}

void RunLaneSet(const LaneSet &set, QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n) {
    if (n == 0) return;
    if (filter->taps > QuadratureLanesTaps || !filter->runs) {
        QuadratureBlockPlain(filter, rear, sums, n);
        return;
    }
    int16_t line[kLineCapacity];
    alignas(64) double rows[kRowsCapacity];
    alignas(64) double out[QuadratureChunk];
    for (uint32_t done = 0; done < n;) {
        const uint32_t count = n - done < QuadratureChunk ? n - done : QuadratureChunk;
        RunChunk(set, filter, rear + done, sums + done, count, line, rows, out);
        done += count;
    }
}

}  // namespace

void QuadratureBlock(QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n) {
    RunLaneSet(kLaneSets[VectorIsaChosen()], filter, rear, sums, n);
}

void QuadratureBlockWith(VectorIsa isa, QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n) {
    if (VectorIsaSupported(isa)) {
        RunLaneSet(kLaneSets[isa], filter, rear, sums, n);
    } else {
        QuadratureBlockPlain(filter, rear, sums, n);
    }
}
