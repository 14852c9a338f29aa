#include "host/matrix/matrix_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/panner/panner.h"
#include "common/panner/panner_law.h"
#include "common/signal/signal.h"
#include "host/matrix/shifter.h"

namespace quadfx {

namespace {

constexpr uint32_t Taps = PannerLongTaps;

struct SpeakerInfo {
    Speaker speaker;
    const char *name;
    SpeakerPlace place;
};

// The corners and edges of the listening square; the LFE's place is unused.
const SpeakerInfo kSpeakers[] = {
    {Speaker::FrontLeft, "FL", {100, 100}},           {Speaker::FrontRight, "FR", {-100, 100}},
    {Speaker::FrontCentre, "FC", {0, 100}},           {Speaker::Lfe, "LFE", {0, 0}},
    {Speaker::BackLeft, "BL", {100, -100}},           {Speaker::BackRight, "BR", {-100, -100}},
    {Speaker::FrontLeftOfCentre, "FLC", {50, 100}},   {Speaker::FrontRightOfCentre, "FRC", {-50, 100}},
    {Speaker::BackCentre, "BC", {0, -100}},           {Speaker::SideLeft, "SL", {100, 0}},
    {Speaker::SideRight, "SR", {-100, 0}},
};

const SpeakerInfo &InfoOf(Speaker speaker) { return kSpeakers[static_cast<int>(speaker)]; }

// The panners' own shifter, designed as they design it.
std::vector<double> ShifterCoefficients() {
    PannerState state{};
    PannerShifter(&state, Taps);
    std::vector<double> c;
    if (QuadratureDesign(&state.shifter)) c.assign(state.shifter.coefficients, state.shifter.coefficients + Taps);
    QuadratureRelease(&state.shifter);
    if (c.empty()) throw std::bad_alloc();
    return c;
}

// ---- the element-wise steps, in vector lanes ---------------------------------

// Four neighbouring samples in a vector. Element by element the lanes do what
// the per-sample form does, in the same order, so every width gives the same
// bits; the baseline build runs them as pairs, the AVX2 one four at a time.
using Quad = double __attribute__((vector_size(32)));

template <class V>
PANNER_INLINE V LoadLanes(const double *p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
PANNER_INLINE void StoreLanes(double *p, V v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// value in every lane, its sign kept (a zero too).
template <class V>
PANNER_INLINE V Broadcast(double value) {
    if constexpr (sizeof(V) == sizeof(double)) {
        return value;
    } else {
        V v{};
        for (unsigned k = 0; k < sizeof(V) / sizeof(double); ++k) v[k] = value;
        return v;
    }
}

// rear, leftFront, rightFront += the parts of the source x placed at `at`.
template <class V>
PANNER_INLINE void AddPartsIn(const Placement<double> &at, const double *x, double *rear, double *leftFront,
                              double *rightFront, size_t from, size_t to) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const Placement<V> a{Broadcast<V>(at.x), Broadcast<V>(at.left), Broadcast<V>(at.right), Broadcast<V>(at.centre),
                         Broadcast<V>(at.rear)};
    for (size_t i = from; i + W <= to; i += W) {
        V r, l, f;
        SplitParts(a, LoadLanes<V>(x + i), &r, &l, &f);
        StoreLanes(rear + i, LoadLanes<V>(rear + i) + r);
        StoreLanes(leftFront + i, LoadLanes<V>(leftFront + i) + l);
        StoreLanes(rightFront + i, LoadLanes<V>(rightFront + i) + f);
    }
}

// lt, rt += the outputs of a group at x: its front parts and the shifter's
// sums (none: a silent rear).
template <class V>
PANNER_INLINE void AddMixIn(double x, const double *sums, const double *leftFront, const double *rightFront,
                            double *lt, double *rt, size_t from, size_t to) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const V xs = Broadcast<V>(x);
    for (size_t i = from; i + W <= to; i += W) {
        V l, r;
        MixParts(xs, sums ? LoadLanes<V>(sums + i) : Broadcast<V>(0.0), LoadLanes<V>(leftFront + i),
                 LoadLanes<V>(rightFront + i), &l, &r);
        StoreLanes(lt + i, LoadLanes<V>(lt + i) + l);
        StoreLanes(rt + i, LoadLanes<V>(rt + i) + r);
    }
}

// lt, rt: the LFE added (none: dropped), then the gain.
template <class V>
PANNER_INLINE void FinishIn(const double *lfe, double lfeGain, double gain, double *lt, double *rt, size_t from,
                            size_t to) {
    constexpr size_t W = sizeof(V) / sizeof(double);
    const V lfeGains = Broadcast<V>(lfeGain), gains = Broadcast<V>(gain);
    for (size_t i = from; i + W <= to; i += W) {
        V l = LoadLanes<V>(lt + i), r = LoadLanes<V>(rt + i);
        if (lfe) {
            const V part = lfeGains * LoadLanes<V>(lfe + i);
            l = l + part;
            r = r + part;
        }
        StoreLanes(lt + i, l * gains);
        StoreLanes(rt + i, r * gains);
    }
}

// Each step over n samples: whole quads in lanes, the rest one by one.
template <class V>
PANNER_INLINE size_t Quads(size_t n) {
    return n / 4 * 4;
}

template <bool Wide>
struct Steps;

// The baseline: quads as pairs of 16-byte vectors.
template <>
struct Steps<false> {
    static void AddParts(const Placement<double> &at, const double *x, double *rear, double *lf, double *rf,
                         size_t n) {
        AddPartsIn<Quad>(at, x, rear, lf, rf, 0, n);
        AddPartsIn<double>(at, x, rear, lf, rf, Quads<Quad>(n), n);
    }
    static void AddMix(double x, const double *sums, const double *lf, const double *rf, double *lt, double *rt,
                       size_t n) {
        AddMixIn<Quad>(x, sums, lf, rf, lt, rt, 0, n);
        AddMixIn<double>(x, sums, lf, rf, lt, rt, Quads<Quad>(n), n);
    }
    static void Finish(const double *lfe, double lfeGain, double gain, double *lt, double *rt, size_t n) {
        FinishIn<Quad>(lfe, lfeGain, gain, lt, rt, 0, n);
        FinishIn<double>(lfe, lfeGain, gain, lt, rt, Quads<Quad>(n), n);
    }
};

// The same built for AVX2 (never FMA: products and sums stay separate).
template <>
struct Steps<true> {
    __attribute__((target("avx2"))) static void AddParts(const Placement<double> &at, const double *x,
                                                          double *rear, double *lf, double *rf, size_t n) {
        AddPartsIn<Quad>(at, x, rear, lf, rf, 0, n);
        AddPartsIn<double>(at, x, rear, lf, rf, Quads<Quad>(n), n);
    }
    __attribute__((target("avx2"))) static void AddMix(double x, const double *sums, const double *lf,
                                                        const double *rf, double *lt, double *rt, size_t n) {
        AddMixIn<Quad>(x, sums, lf, rf, lt, rt, 0, n);
        AddMixIn<double>(x, sums, lf, rf, lt, rt, Quads<Quad>(n), n);
    }
    __attribute__((target("avx2"))) static void Finish(const double *lfe, double lfeGain, double gain, double *lt,
                                                        double *rt, size_t n) {
        FinishIn<Quad>(lfe, lfeGain, gain, lt, rt, 0, n);
        FinishIn<double>(lfe, lfeGain, gain, lt, rt, Quads<Quad>(n), n);
    }
};

}  // namespace

// The element-wise steps of a chunk, for one instruction set.
struct MatrixEncoder::StepSet {
    void (*addParts)(const Placement<double> &at, const double *x, double *rear, double *lf, double *rf, size_t n);
    void (*addMix)(double x, const double *sums, const double *lf, const double *rf, double *lt, double *rt,
                   size_t n);
    void (*finish)(const double *lfe, double lfeGain, double gain, double *lt, double *rt, size_t n);
};

namespace {
const MatrixEncoder::StepSet kNarrowSteps = {Steps<false>::AddParts, Steps<false>::AddMix, Steps<false>::Finish};
const MatrixEncoder::StepSet kWideSteps = {Steps<true>::AddParts, Steps<true>::AddMix, Steps<true>::Finish};
}  // namespace

SpeakerPlace PlaceOf(Speaker speaker) { return InfoOf(speaker).place; }

const char *SpeakerName(Speaker speaker) { return InfoOf(speaker).name; }

const std::vector<ChannelLayout> &NamedLayouts() {
    using S = Speaker;
    static const std::vector<ChannelLayout> layouts = {
        {"4.0", {S::FrontLeft, S::FrontRight, S::FrontCentre, S::BackCentre}},
        {"quad", {S::FrontLeft, S::FrontRight, S::BackLeft, S::BackRight}},
        {"5.0", {S::FrontLeft, S::FrontRight, S::FrontCentre, S::BackLeft, S::BackRight}},
        {"5.1", {S::FrontLeft, S::FrontRight, S::FrontCentre, S::Lfe, S::BackLeft, S::BackRight}},
        {"5.0-side", {S::FrontLeft, S::FrontRight, S::FrontCentre, S::SideLeft, S::SideRight}},
        {"5.1-side", {S::FrontLeft, S::FrontRight, S::FrontCentre, S::Lfe, S::SideLeft, S::SideRight}},
        {"7.1", {S::FrontLeft, S::FrontRight, S::FrontCentre, S::Lfe, S::BackLeft, S::BackRight, S::SideLeft,
                 S::SideRight}},
    };
    return layouts;
}

const ChannelLayout *LayoutNamed(const std::string &name) {
    for (const ChannelLayout &l : NamedLayouts())
        if (name == l.name) return &l;
    return nullptr;
}

std::string DescribeSpeakers(const std::vector<Speaker> &speakers) {
    std::string names;
    for (Speaker s : speakers) names += (names.empty() ? "" : " ") + std::string(SpeakerName(s));
    for (const ChannelLayout &l : NamedLayouts())
        if (l.speakers == speakers) return std::string(l.name) + " (" + names + ")";
    return names;
}

std::string LayoutChoices() {
    std::string choices;
    for (const ChannelLayout &l : NamedLayouts()) choices += (choices.empty() ? "" : "|") + std::string(l.name);
    return choices;
}

// A placed channel: its shares and the group of its x.
struct MatrixEncoder::Column {
    unsigned channel;          // index into the input
    Placement<double> at;      // the panner's placement of the loudspeaker
    unsigned group;            // index into groups_
};

// The channels at one x: their front parts summed, their rear parts summed
// into one shifter's history.
struct MatrixEncoder::Group {
    double x;                        // the clamped x of every member
    bool rear = false;               // some member has a rear share
    std::vector<double> history;     // Taps values before the chunk, then the chunk's rear sum
    std::vector<double> sums;        // the shifter's outputs over the chunk
    std::vector<double> leftFront;   // the members' left front parts, summed
    std::vector<double> rightFront;  // and the right ones
};

MatrixEncoder::MatrixEncoder(const std::vector<Speaker> &channels, VectorIsa isa)
    : lfeGain_(std::pow(10.0, DefaultLfeDb / 20)), coefficients_(ShifterCoefficients()) {
    if (channels.size() > MaxChannels) throw std::invalid_argument("more channels than an encoder takes");
    for (unsigned c = 0; c < channels.size(); ++c) {
        if (channels[c] == Speaker::Lfe) {
            lfe_ = static_cast<int>(c);
            continue;
        }
        const SpeakerPlace place = PlaceOf(channels[c]);
        const Placement<double> at =
            PlaceAt(PannerSliderCoordinate(place.towardsLeft), PannerSliderCoordinate(place.towardsFront));
        unsigned g = 0;
        while (g < groups_.size() && groups_[g].x != at.x) ++g;
        if (g == groups_.size()) {
            Group group;
            group.x = at.x;
            group.history.assign(Taps + Chunk, 0.0);
            group.sums.assign(Chunk, 0.0);
            group.leftFront.assign(Chunk, 0.0);
            group.rightFront.assign(Chunk, 0.0);
            groups_.push_back(std::move(group));
        }
        groups_[g].rear = groups_[g].rear || at.rear != 0.0;
        columns_.push_back(Column{c, at, g});
    }
    for (uint32_t k = 0; k < Taps; ++k)
        if (coefficients_[k] != 0.0) live_.push_back(k);
    static constexpr ShifterKernel kernels[VectorIsaCount] = {ShifterSumsSse2, ShifterSumsAvx2, ShifterSumsAvx512};
    sums_ = VectorIsaSupported(isa) ? kernels[isa] : ShifterSumsPlain;
    steps_ = VectorIsaSupported(isa) && isa >= VectorIsaAvx2 ? &kWideSteps : &kNarrowSteps;
}

MatrixEncoder::~MatrixEncoder() = default;

void MatrixEncoder::Reset() {
    for (Group &g : groups_) std::fill(g.history.begin(), g.history.end(), 0.0);
}

void MatrixEncoder::Process(const double *const *in, size_t n, double *lt, double *rt) {
    const size_t channels = columns_.size() + (lfe_ >= 0 ? 1 : 0);
    const double *pieces[MaxChannels];
    for (size_t done = 0; done < n; done += Chunk) {
        const size_t m = std::min<size_t>(Chunk, n - done);
        for (size_t c = 0; c < channels; ++c) pieces[c] = in[c] + done;
        Chunked(pieces, m, lt + done, rt + done);
    }
}

void MatrixEncoder::Chunked(const double *const *in, size_t n, double *lt, double *rt) {
    for (Group &g : groups_) {
        if (g.rear) std::fill_n(g.history.data() + Taps, n, 0.0);
        std::fill_n(g.leftFront.data(), n, 0.0);
        std::fill_n(g.rightFront.data(), n, 0.0);
    }
    // Each channel's parts, as the panner splits its source; the sums start
    // from 0.0, so a group of one holds that channel's parts exactly.
    for (const Column &c : columns_) {
        Group &g = groups_[c.group];
        steps_->addParts(c.at, in[c.channel], g.history.data() + Taps, g.leftFront.data(), g.rightFront.data(), n);
    }
    for (Group &g : groups_) {
        if (!g.rear) continue;
        // A silent history gives sums of exactly +0.0 (every product a signed
        // zero added to +0.0), so it is skipped.
        const bool silent = std::all_of(g.history.begin(), g.history.begin() + Taps + n,
                                        [](double v) { return v == 0.0; });
        if (silent) {
            std::fill_n(g.sums.data(), n, 0.0);
        } else {
            // history[i .. i + 510] holds the 511 rear values before output i's own.
            const ShifterJob job{g.history.data(), coefficients_.data(), Taps, live_.data(),
                                 static_cast<uint32_t>(live_.size()), g.sums.data(), n};
            sums_(job);
        }
        std::memmove(g.history.data(), g.history.data() + n, Taps * sizeof(double));
    }
    std::fill_n(lt, n, 0.0);
    std::fill_n(rt, n, 0.0);
    for (const Group &g : groups_)
        steps_->addMix(g.x, g.rear ? g.sums.data() : nullptr, g.leftFront.data(), g.rightFront.data(), lt, rt, n);
    // A dropped LFE is not added at all.
    steps_->finish(lfe_ >= 0 && lfeGain_ != 0.0 ? in[lfe_] : nullptr, lfeGain_, gain_, lt, rt, n);
}

}  // namespace quadfx
