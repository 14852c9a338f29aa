// The phase shifter's lane kernel, built for each instruction set: two lanes
// on SSE2, four on AVX2, eight on AVX-512F.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/isa/lanes.h"
#include "common/signal/quadrature_lanes.h"

namespace {

// The kernel's operations on W lanes of doubles.
template <uint32_t W>
struct LanesOf {
    using Reg = typename isa::Lanes<W>::Doubles;
    using Shorts = typename isa::Lanes<W>::Shorts;
    static constexpr uint32_t Width = W;
    static ISA_INLINE Reg Zero() { return Reg{}; }
    static ISA_INLINE Reg Load(const double *p) { return isa::LoadAligned<Reg>(p); }
    static ISA_INLINE Reg Broadcast(const double *p) { return isa::Broadcast<Reg>(*p); }
    static ISA_INLINE Reg Mul(Reg a, Reg b) { return a * b; }
    static ISA_INLINE Reg Add(Reg a, Reg b) { return a + b; }

    // Rows t .. t + W - 1: W samples of each lane's stretch, widened to
    // doubles and turned W x W.
    static ISA_INLINE void TransposedRows(const int16_t *line, uint32_t perLane, uint32_t t, double *rows) {
        Reg lane[W];
#pragma GCC unroll 8
        for (uint32_t j = 0; j < W; ++j) lane[j] = isa::ToDouble(isa::Load<Shorts>(line + size_t{j} * perLane + t));
        isa::Transpose(lane);
#pragma GCC unroll 8
        for (uint32_t i = 0; i < W; ++i) isa::Store(rows + size_t{t + i} * W, lane[i]);
    }

    // Row t one value at a time.
    static ISA_INLINE void PlainRow(const int16_t *line, uint32_t perLane, uint32_t t, double *rows) {
        for (uint32_t j = 0; j < W; ++j) rows[size_t{t} * W + j] = line[size_t{j} * perLane + t];
    }

    // Row t from the row perLane before it: lanes 1 .. W - 1 of that row,
    // then next (sample I of the line's next W in the last lane).
    template <size_t I>
    static ISA_INLINE Reg Shifted(Reg before, Reg next) {
        if constexpr (W == 8) {
            return __builtin_shufflevector(before, next, 1, 2, 3, 4, 5, 6, 7, 8 + I);
        } else if constexpr (W == 4) {
            return __builtin_shufflevector(before, next, 1, 2, 3, 4 + I);
        } else {
            return __builtin_shufflevector(before, next, 1, 2 + I);
        }
    }

    // Rows t .. t + W - 1 by Shifted.
    template <size_t... I>
    static ISA_INLINE void ShiftedRows(double *rows, uint32_t perLane, uint32_t t, Reg next,
                                       std::index_sequence<I...>) {
        (isa::Store(rows + size_t{t + I} * W, Shifted<I>(Load(rows + size_t{t + I - perLane} * W), next)), ...);
    }

    // The first perLane rows by W x W transposes (row by row on SSE2),
    // and every later row is the row perLane before it moved down one lane
    // (lane j + 1's stretch starts where lane j's reaches perLane) with the
    // line's next sample in the last lane: one permute a row instead of a
    // share of a transpose.
    static ISA_INLINE void BuildRows(const int16_t *line, uint32_t perLane, uint32_t rowCount, double *rows) {
        uint32_t t = 0;
        const uint32_t direct = perLane < rowCount ? perLane : rowCount;
        if constexpr (W > 2)
            for (; t + W <= direct; t += W) TransposedRows(line, perLane, t, rows);
        for (; t < direct; ++t) PlainRow(line, perLane, t, rows);
        const int16_t *last = line + size_t{W - 1} * perLane;
        for (; t + W <= rowCount; t += W)
            ShiftedRows(rows, perLane, t, isa::ToDouble(isa::Load<Shorts>(last + t)), std::make_index_sequence<W>());
        for (; t < rowCount; ++t) PlainRow(line, perLane, t, rows);
    }

    // sum[0 .. W - 1]: outputs a .. a + W - 1 of every lane, turned so that
    // each vector holds W consecutive outputs of one lane.
    static ISA_INLINE void StoreLanes(const Reg *sum, double *out, uint32_t perLane) {
        Reg v[W];
#pragma GCC unroll 8
        for (uint32_t i = 0; i < W; ++i) v[i] = sum[i];
        isa::Transpose(v);
#pragma GCC unroll 8
        for (uint32_t j = 0; j < W; ++j) isa::Store(out + size_t{j} * perLane, v[j]);
    }
};

// Vec: the lane type, with Reg, Width, Zero, Load (aligned), Broadcast, Mul and Add
// (separate instructions, never fused), BuildRows (the rows of the job's
// line) and StoreLanes (Width sums, each holding one output of every lane,
// turned into Width consecutive outputs of each lane and stored).
//
// A step takes Spread live taps two apart, k, k+2, ...: output a of a group
// takes tap k from row k + a, so the taps of a step read rows k ..
// k + Group + 2 (Spread - 1) - 1 between them, each row loaded once and
// serving up to Spread taps. Each sum still gets its terms with k upward (a
// row serves its taps in increasing order, a later row a later tap, a later
// step later taps), one multiply and one add each.
template <class Vec, uint32_t Group, uint32_t Spread>
ISA_INLINE void Step(const double *at, const double *c, typename Vec::Reg (&sum)[Group]) {
    using Reg = typename Vec::Reg;
    constexpr uint32_t width = Vec::Width;
    Reg tap[Spread];
#pragma GCC unroll 16
    for (uint32_t j = 0; j < Spread; ++j) tap[j] = Vec::Broadcast(c + 2 * j);
#pragma GCC unroll 64
    for (uint32_t r = 0; r < Group + 2 * (Spread - 1); ++r) {
        Reg row = Vec::Load(at + size_t{r} * width);
        // On SSE2 the row stays in a register for the taps it serves (the
        // empty asm keeps the compiler from loading it again for each
        // multiply): 3.5 % faster there; with AVX2's sixteen registers the
        // one it takes costs more than the loads save (9 % slower).
        if constexpr (width == 2) asm("" : "+x"(row));
#pragma GCC unroll 16
        for (uint32_t j = 0; j < Spread; ++j) {
            // row r is output a's row of tap k + 2j for a = r - 2j
            if (r >= 2 * j && r - 2 * j < Group) sum[r - 2 * j] = Vec::Add(sum[r - 2 * j], Vec::Mul(row, tap[j]));
        }
    }
}

// The last left < Spread taps of a run, in steps of halving spread.
template <class Vec, uint32_t Group, uint32_t Spread>
ISA_INLINE void RunRest(const double *rows, const double *c, uint32_t k, uint32_t left,
                        typename Vec::Reg (&sum)[Group]) {
    if constexpr (Spread > 1) {
        constexpr uint32_t half = Spread / 2;
        if (left >= half) {
            Step<Vec, Group, half>(rows + size_t{k} * Vec::Width, c + k, sum);
            left -= half;
            k += 2 * half;
        }
        RunRest<Vec, Group, half>(rows, c, k, left, sum);
    }
}

template <class Vec, uint32_t Group, uint32_t Spread>
ISA_INLINE void RunLanes(const QuadratureLanesJob &job) {
    using Reg = typename Vec::Reg;
    constexpr uint32_t width = Vec::Width;
    static_assert(Group % width == 0, "a group stores whole squares of lanes");
    static_assert((Spread & (Spread - 1)) == 0, "the rest of a run halves the spread");
    Vec::BuildRows(job.line, job.perLane, job.perLane + job.taps - 1, job.rows);
    const double *c = job.coefficients;
    for (uint32_t g = 0; g < job.perLane / Group; ++g) {
        const double *rows = job.rows + size_t{g} * Group * width;
        Reg sum[Group];
#pragma GCC unroll 32
        for (uint32_t a = 0; a < Group; ++a) sum[a] = Vec::Zero();
        for (uint32_t r = 0; r < job.runCount; ++r) {
            uint32_t k = job.runs[r].first;
            uint32_t left = job.runs[r].length;
            for (; left >= Spread; left -= Spread, k += 2 * Spread)
                Step<Vec, Group, Spread>(rows + size_t{k} * width, c + k, sum);
            RunRest<Vec, Group, Spread>(rows, c, k, left, sum);
        }
        double *out = job.out + size_t{g} * Group;
#pragma GCC unroll 8
        for (uint32_t a = 0; a < Group; a += width) Vec::StoreLanes(sum + a, out + a, job.perLane);
    }
}

}  // namespace

void QuadratureLanesSse2(const QuadratureLanesJob &job) {
    RunLanes<LanesOf<isa::Sse2Lanes>, QuadratureGroupSse2, 2>(job);
}
ISA_TARGET_AVX2 void QuadratureLanesAvx2(const QuadratureLanesJob &job) {
    RunLanes<LanesOf<isa::Avx2Lanes>, QuadratureGroupAvx2, 4>(job);
}
ISA_TARGET_AVX512 void QuadratureLanesAvx512(const QuadratureLanesJob &job) {
    RunLanes<LanesOf<isa::Avx512Lanes>, QuadratureGroupAvx512, 4>(job);
}
