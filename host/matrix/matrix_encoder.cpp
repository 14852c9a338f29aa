#include "host/matrix/matrix_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/panner/panner.h"
#include "common/panner/panner_law.h"
#include "common/signal/signal.h"
#include "host/matrix/shifter_lanes.inc"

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
        const double *x = in[c.channel];
        double *rear = g.history.data() + Taps;
        for (size_t i = 0; i < n; ++i) {
            double r, lf, rf;
            SplitParts(c.at, x[i], &r, &lf, &rf);
            rear[i] += r;
            g.leftFront[i] += lf;
            g.rightFront[i] += rf;
        }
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
    for (size_t i = 0; i < n; ++i) {
        lt[i] = 0.0;
        rt[i] = 0.0;
    }
    for (const Group &g : groups_) {
        for (size_t i = 0; i < n; ++i) {
            double l, r;
            MixParts(g.x, g.rear ? g.sums[i] : 0.0, g.leftFront[i], g.rightFront[i], &l, &r);
            lt[i] += l;
            rt[i] += r;
        }
    }
    if (lfe_ >= 0) {
        const double *x = in[lfe_];
        for (size_t i = 0; i < n; ++i) {
            const double part = lfeGain_ * x[i];
            lt[i] += part;
            rt[i] += part;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        lt[i] *= gain_;
        rt[i] *= gain_;
    }
}

}  // namespace quadfx
