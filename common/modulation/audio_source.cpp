// Audio-driven sources: a recorded channel read once, repeated or stretched
// over the span, used as a signal, a magnitude, an amplitude envelope or a
// crude frequency estimate. The fifteen evaluators are the five mode/method
// forms crossed with the three mappings, instantiated from one template.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/modulation/modulation.h"

namespace {

constexpr double TwoToMinus16 = 1.52587890625e-05;
constexpr double TwoToMinus15 = 3.0517578125e-05;

// One reading of the signal: the sample (a double, interpolated for Stretch)
// and the position p the frequency forms measure spacings in.
struct Reading {
    double sample;
    uint32_t p;
};

struct Channel {
    const int16_t *s;
    uint32_t L;
};

Channel ChannelOf(const AudioSourceConfig *c) {
    const int16_t *s = c->source->channels[c->channel];
    return {s, s ? c->source->count : 0};
}

// A table of 0 samples reads 0 everywhere, which is every mode's rest value
// (0.5 for Normal, 0 for Absolut, no input for the envelopes).
Reading ReadSingle(Channel ch, uint32_t index, uint32_t) {
    return {index < ch.L ? static_cast<double>(ch.s[index]) : 0.0, index};
}

Reading ReadRepeat(Channel ch, uint32_t index, uint32_t) {
    if (ch.L == 0) return {0.0, index};
    const uint32_t wrapped = index % ch.L;
    return {static_cast<double>(ch.s[wrapped]), wrapped};
}

// From source position L - 1 on (index = total, an index past the span, or a
// total of 0) the last sample is read alone, never s[L].
Reading ReadStretch(Channel ch, uint32_t index, uint32_t total) {
    if (ch.L == 0) return {0.0, index};
    const uint32_t last = ch.L - 1;
    const double c = (static_cast<double>(last) * static_cast<double>(index)) /
                     static_cast<double>(total);
    if (!(c < static_cast<double>(last))) return {static_cast<double>(ch.s[last]), last};
    const uint32_t i = static_cast<uint32_t>(c);
    const double f = c - static_cast<double>(i);
    return {(1 - f) * static_cast<double>(ch.s[i]) + f * static_cast<double>(ch.s[i + 1]), i};
}

// Spacing rules of the frequency forms. Single positions only grow. Repeat
// positions wrap, and a position not above the last one counts from the
// start of the table. Stretch positions repeat while a source sample is
// stretched over several outputs: PeakSearch counts from the start as
// Repeat does, MaxDecay subtracts.
uint32_t Difference(uint32_t p, uint32_t last) { return p - last; }
uint32_t FromWrap(uint32_t p, uint32_t last) { return p > last ? p - last : p; }

// A spacing of 0 samples is no measurement: the previous period stays, so
// 2 / period never divides by 0.
void Measure(uint32_t *period, uint32_t *lastIndex, uint32_t spacing, uint32_t p) {
    if (spacing != 0) *period = spacing;
    *lastIndex = p;
}

using Reader = Reading (*)(Channel, uint32_t, uint32_t);
using Spacing = uint32_t (*)(uint32_t, uint32_t);

struct NormalForm {
    static double Value(const Reading &r, void *) { return r.sample * TwoToMinus16 + 0.5; }
};

struct AbsolutForm {
    static double Value(const Reading &r, void *) { return std::fabs(r.sample) * TwoToMinus15; }
};

struct AmpEnvForm {
    static double Value(const Reading &r, void *state) {
        AmpEnvelopeState *e = static_cast<AmpEnvelopeState *>(state);
        const double a = std::fabs(r.sample);
        if (a > e->envelope) {
            e->envelope = a;
        } else {
            e->envelope = e->envelope * e->keep + a * e->gain;
        }
        return e->envelope * TwoToMinus15;
    }
};

template <Spacing spacing>
struct TroughForm {
    static double Value(const Reading &r, void *state) {
        TroughState *t = static_cast<TroughState *>(state);
        const uint16_t a = static_cast<uint16_t>(std::fabs(std::trunc(r.sample)));
        if (t->rising) {
            if (a < t->previous) {  // a peak has passed
                t->rising = 0;
                t->falling = 1;
            }
        } else if (t->falling && a > t->previous) {  // a trough has passed
            Measure(&t->period, &t->lastIndex, spacing(r.p, t->lastIndex), r.p);
            t->rising = 1;
            t->falling = 0;
        }
        t->previous = a;
        return 2.0 / static_cast<double>(t->period);
    }
};

template <Spacing spacing>
struct PeakSearchForm {
    static double Value(const Reading &r, void *state) {
        PeakSearchState *k = static_cast<PeakSearchState *>(state);
        // The low 16 bits of the (truncated) sample, read as unsigned.
        const uint16_t a =
            static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(r.sample)));
        const int64_t sum = static_cast<int64_t>(k->sum) + a;
        k->sum = sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
        if (a != 0 && k->sum > 10 && k->armed) {
            Measure(&k->period, &k->lastIndex, spacing(r.p, k->lastIndex), r.p);
            k->armed = 0;
        }
        if (a == 0) {  // a zero sample arms the next measurement
            k->armed = 1;
            k->sum = 0;
        }
        return 2.0 / static_cast<double>(k->period);
    }
};

template <typename Form, Reader read>
double evalSource(uint32_t index, uint32_t total, void *config) {
    const AudioSourceConfig *c = static_cast<const AudioSourceConfig *>(config);
    return Form::Value(read(ChannelOf(c), index, total), c->state);
}

// The evaluators of one mode and method, indexed by mapping.
template <typename OnSingle, typename OnRepeat = OnSingle, typename OnStretch = OnRepeat>
constexpr ModEvaluator kByMapping[3] = {evalSource<OnSingle, ReadSingle>,
                                       evalSource<OnRepeat, ReadRepeat>,
                                       evalSource<OnStretch, ReadStretch>};

void PrepareAmpEnvelope(void *state) {
    AmpEnvelopeState *e = static_cast<AmpEnvelopeState *>(state);
    e->envelope = 0.0;
    e->keep = 0.9995;
    e->gain = 1 - 0.9995;
}

void PrepareTroughs(void *state) {
    TroughState *t = static_cast<TroughState *>(state);
    std::memset(t, 0, sizeof *t);
    t->period = 100;
    t->rising = 1;
}

void PreparePeakSearch(void *state) {
    PeakSearchState *k = static_cast<PeakSearchState *>(state);
    std::memset(k, 0, sizeof *k);
    k->period = 100;
}

}  // namespace

ModEvaluator ConfigureAudioSource(AudioSourceConfig *config) {
    if (!config) return nullptr;
    config->channel = 0;
    if (!config->source || config->mapping > Stretch) return nullptr;
    const uint8_t mapping = config->mapping;

    switch (config->mode) {
        case Normal: return kByMapping<NormalForm>[mapping];
        case Absolut: return kByMapping<AbsolutForm>[mapping];
        case AmpEnv:
            if (config->method != MaxDecay || !config->state) return nullptr;
            PrepareAmpEnvelope(config->state);
            return kByMapping<AmpEnvForm>[mapping];
        case FrqEnv:
            if (!config->state) return nullptr;
            if (config->method == MaxDecay) {
                PrepareTroughs(config->state);
                return kByMapping<TroughForm<Difference>, TroughForm<FromWrap>,
                                  TroughForm<Difference>>[mapping];
            }
            if (config->method == PeakSearch) {
                PreparePeakSearch(config->state);
                return kByMapping<PeakSearchForm<Difference>, PeakSearchForm<FromWrap>>[mapping];
            }
            return nullptr;
        default: return nullptr;
    }
}
