// The phase shifter's lane kernel on AVX2: four lanes. Built with -mavx2 and
// never -mfma; run only where the processor has AVX2.
#include <immintrin.h>

#define QUADFX_LANES_KERNEL
#include "common/signal/quadrature_lanes.inc"

namespace {

struct Avx2Lanes {
    using Reg = __m256d;
    static constexpr uint32_t Width = 4;
    static Reg Zero() { return _mm256_setzero_pd(); }
    static Reg Load(const double *p) { return _mm256_load_pd(p); }
    static Reg Broadcast(const double *p) { return _mm256_broadcast_sd(p); }
    static Reg Mul(Reg a, Reg b) { return _mm256_mul_pd(a, b); }
    static Reg Add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
    static void Store(double *p, Reg a) { _mm256_store_pd(p, a); }
};

// Four rows of lanes quad*4 .. quad*4+3 at once: four samples of each lane,
// widened to doubles, transposed 4 x 4.
template <uint32_t Width>
void BuildRows(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
    uint32_t t = 0;
    for (; t + 4 <= rowCount; t += 4) {
        double *to = rows + size_t{t} * Width;
        for (uint32_t quad = 0; quad < Width / 4; ++quad) {
            __m256d lane[4];
            for (uint32_t j = 0; j < 4; ++j) {
                const int16_t *from = line + size_t{quad * 4 + j} * perLane + t;
                const __m128i four = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(from));
                lane[j] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(four));
            }
            // lo01 = l0[0] l1[0] l0[2] l1[2], hi01 = l0[1] l1[1] l0[3] l1[3], ...
            const __m256d lo01 = _mm256_unpacklo_pd(lane[0], lane[1]), hi01 = _mm256_unpackhi_pd(lane[0], lane[1]);
            const __m256d lo23 = _mm256_unpacklo_pd(lane[2], lane[3]), hi23 = _mm256_unpackhi_pd(lane[2], lane[3]);
            _mm256_store_pd(to + 4 * quad, _mm256_permute2f128_pd(lo01, lo23, 0x20));
            _mm256_store_pd(to + Width + 4 * quad, _mm256_permute2f128_pd(hi01, hi23, 0x20));
            _mm256_store_pd(to + 2 * Width + 4 * quad, _mm256_permute2f128_pd(lo01, lo23, 0x31));
            _mm256_store_pd(to + 3 * Width + 4 * quad, _mm256_permute2f128_pd(hi01, hi23, 0x31));
        }
    }
    for (; t < rowCount; ++t) {
        for (uint32_t j = 0; j < Width; ++j) rows[size_t{t} * Width + j] = line[size_t{j} * perLane + t];
    }
}

// The AVX2 kernel: the order of terms of the shared one (RunLanes in
// quadrature_lanes.inc), with the taps taken four at a time. The live taps of
// the designed filters lie two apart (every odd distance from the centre),
// and output a takes tap k from row k + a, so taps k, k+2, k+4, k+6 read rows
// k .. k+13 between them, most rows serving several taps: one step of four
// taps needs fewer loads than four steps of one (about 30 with what the
// compiler keeps in registers, against 36) and a quarter of the loop's
// bookkeeping. Each sum still gets its terms with k upward (a row serves its
// taps in increasing order, and a later row a later tap), with a separate
// multiply and add each, so the bits are those of the shared kernel. Taps not
// in such a run of four go one at a time, and a filter without such
// runs runs the shared kernel itself.
template <uint32_t Spread>
inline void SpreadStep(const double *at, const double *c, __m256d (&sum)[QuadratureLanesGroup]) {
    constexpr uint32_t group = QuadratureLanesGroup;
    __m256d tap[Spread];
#pragma GCC unroll 16
    for (uint32_t j = 0; j < Spread; ++j) tap[j] = _mm256_broadcast_sd(c + 2 * j);
#pragma GCC unroll 32
    for (uint32_t r = 0; r < group + 2 * (Spread - 1); ++r) {
        const __m256d row = _mm256_load_pd(at + size_t{r} * 4);
#pragma GCC unroll 16
        for (uint32_t j = 0; j < Spread; ++j) {
            // row r is output a's row of tap k + 2j for a = r - 2j
            if (r >= 2 * j && r - 2 * j < group) sum[r - 2 * j] = _mm256_add_pd(sum[r - 2 * j], _mm256_mul_pd(row, tap[j]));
        }
    }
}

// Whether taps live[0 .. Spread-1] are k, k+2, k+4, ...
template <uint32_t Spread>
inline bool SpacedByTwo(const uint32_t *live) {
    bool spaced = true;
#pragma GCC unroll 16
    for (uint32_t j = 1; j < Spread; ++j) spaced &= live[j] == live[0] + 2 * j;
    return spaced;
}

void RunLanesAvx2(const QuadratureLanesJob &job) {
    constexpr uint32_t width = 4, group = QuadratureLanesGroup, spread = 4;
    const double *c = job.coefficients;
    const uint32_t *live = job.live;
    const uint32_t liveCount = job.liveCount;
    // The steps, the same for every group, in the order of the taps: a step's
    // first tap k, with the top bit set when it starts a run of spread taps
    // two apart.
    constexpr uint32_t runFlag = 0x80000000u;
    uint32_t steps[QuadratureLanesLiveCapacity];
    uint32_t stepCount = 0;
    for (uint32_t t = 0; t < liveCount;) {
        if (t + spread <= liveCount && SpacedByTwo<spread>(live + t)) {
            steps[stepCount++] = live[t] | runFlag;
            t += spread;
        } else {
            steps[stepCount++] = live[t];
            t += 1;
        }
    }
    // No run at all (short or reshaped filters): the shared kernel, whose
    // plainer loop costs less on a few taps.
    if (stepCount == liveCount) {
        RunLanes<Avx2Lanes>(job);
        return;
    }
    for (uint32_t g = 0; g < job.groups; ++g) {
        const double *rows = job.rows + size_t{g} * group * width;
        __m256d sum[group];
#pragma GCC unroll 16
        for (uint32_t a = 0; a < group; ++a) sum[a] = _mm256_setzero_pd();
        for (uint32_t s = 0; s < stepCount; ++s) {
            const uint32_t step = steps[s];
            const uint32_t k = step & ~runFlag;
            if (step & runFlag) {
                SpreadStep<spread>(rows + size_t{k} * width, c + k, sum);
            } else {
                SpreadStep<1>(rows + size_t{k} * width, c + k, sum);
            }
        }
        double *out = job.out + size_t{g} * group * width;
#pragma GCC unroll 16
        for (uint32_t a = 0; a < group; ++a) _mm256_store_pd(out + a * width, sum[a]);
    }
}

}  // namespace

void QuadratureLanesAvx2(const QuadratureLanesJob &job) { RunLanesAvx2(job); }

void QuadratureRows4Avx2(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
    BuildRows<4>(line, perLane, rowCount, rows);
}

void QuadratureRows8Avx2(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
    BuildRows<8>(line, perLane, rowCount, rows);
}
