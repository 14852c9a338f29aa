// Block form of the phase shifter: many outputs at once in vector lanes, each
// lane summing in the per-sample order, so the bits match QuadratureBlockPlain.
#include <cstring>

#include "common/signal/quadrature_lanes.inc"
#include "common/signal/signal.h"

namespace {

using LanesKernel = void (*)(const QuadratureLanesJob &job);
using RowBuilder = void (*)(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows);

// Row t = sample t of every lane's stretch of the line, lane j's stretch
// starting at its first output, j * perLane. (The wider sets have their own.)
template <uint32_t Width>
void BuildRows(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
    for (uint32_t j = 0; j < Width; ++j) {
        const int16_t *from = line + j * perLane;
        double *to = rows + j;
        for (uint32_t t = 0; t < rowCount; ++t, to += Width) *to = from[t];
    }
}

// One instruction set: its lanes, how its rows are laid out, its kernel.
struct LaneSet {
    uint32_t width;        // doubles per vector
    RowBuilder buildRows;  // lays out the rows for width lanes
    LanesKernel kernel;    // sums the job's groups
};

// Indexed by QuadratureIsa.
const LaneSet kLaneSets[QuadratureIsaCount] = {
    {2, BuildRows<2>, QuadratureLanesSse2},
    {4, QuadratureRows4Avx2, QuadratureLanesAvx2},
    {8, QuadratureRows8Avx2, QuadratureLanesAvx512},
};

constexpr uint32_t kMaxWidth = 8;

// A full chunk spreads over whole groups at every width, so no chunk has more
// than QuadratureChunk lane outputs.
static_assert(QuadratureChunk % (kMaxWidth * QuadratureLanesGroup) == 0, "a chunk must fill whole groups");

static_assert(QuadratureLanesTaps <= QuadratureLanesLiveCapacity, "the lane kernels' tap lists must hold every tap");

// Stack buffers, about 81 KB in all with the list of live taps: the history
// line of a chunk (the N samples before it, then its rear samples), its
// transposed rows (perLane + N - 1 per lane) and the lane outputs.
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

// The taps whose coefficient is not zero, in increasing order; returns how
// many. The others (every even distance from the centre, and the centre, in
// the designed filters) are exactly +0.0 or -0.0: their products are zeros,
// and adding a zero leaves the sum's bits alone, since the sum starts at +0.0
// and, rounding to nearest, never becomes -0.0. Leaving them out halves the
// work without changing a bit.
uint32_t LiveTaps(const QuadratureFilter *filter, uint32_t *live) {
    uint32_t count = 0;
    // Without a branch: each tap's slot is written either way and kept only
    // for a live tap (this runs on every call).
    const double *c = filter->coefficients;
    const uint32_t taps = filter->taps;
    for (uint32_t k = 0; k < taps; ++k) {
        live[count] = k;
        count += c[k] != 0;
    }
    return count;
}

// One chunk of 1 <= count <= QuadratureChunk outputs.
void RunChunk(const LaneSet &set, QuadratureFilter *filter, const uint32_t *live, uint32_t liveCount,
              const int16_t *rear, double *sums, uint32_t count, int16_t *line, double *rows, double *out) {
    const uint32_t width = set.width;
    const uint32_t taps = filter->taps;
    MaskedRing &ring = filter->ring;
    // Outputs per lane, in whole groups; the last lanes' outputs past count
    // are summed over zeros and dropped.
    const uint32_t groups = ((count + width - 1) / width + QuadratureLanesGroup - 1) / QuadratureLanesGroup;
    const uint32_t perLane = groups * QuadratureLanesGroup;
    const uint32_t rowCount = perLane + taps - 1;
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

    set.buildRows(line, perLane, rowCount, rows);
    set.kernel(QuadratureLanesJob{rows, filter->coefficients, live, liveCount, groups, out});

    for (uint32_t j = 0; j * perLane < count; ++j) {
        const uint32_t start = j * perLane;
        const uint32_t end = start + perLane < count ? start + perLane : count;
        for (uint32_t i = start; i < end; ++i) sums[i] = out[(i - start) * width + j];
    }

    // The ring ends as the per-sample form leaves it.
    WriteRing(ring, rear, count);
}

void RunLaneSet(const LaneSet &set, QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n) {
    if (n == 0) return;
    if (filter->taps > QuadratureLanesTaps) {
        QuadratureBlockPlain(filter, rear, sums, n);
        return;
    }
    uint32_t live[QuadratureLanesTaps];
    const uint32_t liveCount = LiveTaps(filter, live);
    int16_t line[kLineCapacity];
    alignas(64) double rows[kRowsCapacity];
    alignas(64) double out[QuadratureChunk];
    for (uint32_t done = 0; done < n;) {
        const uint32_t count = n - done < QuadratureChunk ? n - done : QuadratureChunk;
        RunChunk(set, filter, live, liveCount, rear + done, sums + done, count, line, rows, out);
        done += count;
    }
}

// The processor's feature bits; they are set only where the operating system
// also saves the wider registers.
bool CpuHas(QuadratureIsa isa) {
    __builtin_cpu_init();
    switch (isa) {
        case QuadratureIsaSse2: return true;
        case QuadratureIsaAvx2: return __builtin_cpu_supports("avx2");
        case QuadratureIsaAvx512: return __builtin_cpu_supports("avx512f");
    }
    return false;
}

QuadratureIsa ChooseIsa() {
    if (CpuHas(QuadratureIsaAvx512)) return QuadratureIsaAvx512;
    if (CpuHas(QuadratureIsaAvx2)) return QuadratureIsaAvx2;
    return QuadratureIsaSse2;
}

// Chosen at first use. Threads racing to the first use all choose the same
// set; the atomic builtins keep that race defined without a lock or a guard
// from the C++ runtime (the deliverables need no libstdc++).
const LaneSet *gChosen = nullptr;

const LaneSet &ChosenLaneSet() {
    const LaneSet *chosen = __atomic_load_n(&gChosen, __ATOMIC_ACQUIRE);
    if (!chosen) {
        chosen = &kLaneSets[ChooseIsa()];
        __atomic_store_n(&gChosen, chosen, __ATOMIC_RELEASE);
    }
    return *chosen;
}

}  // namespace

bool QuadratureIsaSupported(QuadratureIsa isa) { return isa < QuadratureIsaCount && CpuHas(isa); }

QuadratureIsa QuadratureIsaChosen() { return static_cast<QuadratureIsa>(&ChosenLaneSet() - kLaneSets); }

void QuadratureBlock(QuadratureFilter *filter, const int16_t *rear, double *sums, uint32_t n) {
    RunLaneSet(ChosenLaneSet(), filter, rear, sums, n);
}

void QuadratureBlockWith(QuadratureIsa isa, QuadratureFilter *filter, const int16_t *rear, double *sums,
                         uint32_t n) {
    if (QuadratureIsaSupported(isa)) {
        RunLaneSet(kLaneSets[isa], filter, rear, sums, n);
    } else {
        QuadratureBlockPlain(filter, rear, sums, n);
    }
}
