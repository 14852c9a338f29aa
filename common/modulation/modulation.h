// The modulation engine: a Modulator yields one control value per output
// sample from the sample's index within the span. configure picks its
// evaluator once; evaluation is one call through that pointer.
//
// Kinds: Constant and Ramp (modulation.cpp), Periodic with its six waveforms
// (periodic.cpp), Breakpoint (breakpoint.cpp) and AudioSource
// (audio_source.cpp). Stateful evaluators (Rnd, SRnd, Breakpoint, AmpEnv,
// FrqEnv) write their blocks, so one Modulator is evaluated exactly once per
// sample, in increasing sample order. configure allocates nothing: every
// block, state block and table belongs to the operator that embeds the
// Modulator.
#ifndef QUADFX_MODULATION_H
#define QUADFX_MODULATION_H

#include <cstddef>
#include <cstdint>

enum ModulatorKind : uint16_t {
    Constant = 0,     // no block; always 0
    Ramp = 1,         // RampConfig
    Periodic = 2,     // PeriodicConfig
    Breakpoint = 3,   // BreakpointConfig
    AudioSource = 4,  // AudioSourceConfig
};

// (index within the span, span length, configuration block) -> value.
// Both integers are taken as unsigned, also from 2^31 on.
using ModEvaluator = double (*)(uint32_t index, uint32_t total, void *config);

struct Modulator {
    uint16_t kind;           // a ModulatorKind
    ModEvaluator evaluator;  // chosen by configure; null before it or when refused
    uint32_t span;           // samples in the effect span
    uint32_t sampleRate;     // samples per second
    void *config;            // the kind's configuration block, or null
};

// Chooses the evaluator and prepares the configuration block. Returns false
// when no evaluator fits (unknown kind, missing block, selector out of
// range), leaving evaluator null.
bool configure(Modulator *modulator);

// The modulator's value at index. A modulator that configure refused is
// never called: it holds at 0, the value of a Constant.
inline double ModulatorValue(const Modulator &modulator, uint32_t index, uint32_t total) {
    return modulator.evaluator ? modulator.evaluator(index, total, modulator.config) : 0.0;
}

// True when the modulator's value depends on the index alone (evaluating it
// advances no state), so its values may be taken in any order: constant,
// ramps and the four periodic waveforms, and a refused modulator.
bool ModulatorIsStateless(const Modulator &modulator);

// out[i] = ModulatorValue(modulator, first + i, total) for i < count, in
// index order and with the same bits; the constant and the linear ramp run
// as plain loops without a call per value.
void ModulatorFill(const Modulator &modulator, uint32_t first, uint32_t count, uint32_t total, double *out);

// How many of the next values, up to limit, the modulator yields without
// drawing a random number: limit for a stateless one, the samples left of
// the current hold or glide for the random waveforms, 0 for any other.
// Within such a run no draw is shared with another modulator, so the values
// of two modulators may be taken one run after the other instead of sample
// by sample.
uint32_t ModulatorQuietRun(const Modulator &modulator, uint32_t limit);

// The next count <= ModulatorQuietRun(modulator, count) values, as count
// calls of ModulatorValue at first, first + 1, ... give them, with the same
// bits and the same state afterwards.
void ModulatorFillQuiet(Modulator &modulator, uint32_t first, uint32_t count, uint32_t total, double *out);

// ---- constant and ramp ----------------------------------------------------

struct RampConfig {
    double exponent;  // 1.0 for a linear ramp
};

// Exponents from 0.9999 to 1.0001, both included, take the linear form; any
// other exponent, NaN too, takes the power form. Null for a missing block.
ModEvaluator ChooseRamp(const RampConfig *ramp);

double evalConstant(uint32_t index, uint32_t total, void *config);    // 0.0
double evalRampLinear(uint32_t index, uint32_t total, void *config);  // index / total
// (index / total) ^ exponent through exp and ln; exactly 0.0 at index 0.
double evalRampPower(uint32_t index, uint32_t total, void *config);

// ---- periodic and random generators ---------------------------------------

enum Waveform : uint16_t {
    Saw = 0,   // rises 0 -> 1 over each period
    Sin = 1,   // sin(theta) * 0.5 + 0.5
    Sqr = 2,   // 0 over the first half period, 1 over the second
    Tri = 3,   // 0 -> 1 -> 0 over each period
    Rnd = 4,   // a drawn value held for hold samples
    SRnd = 5,  // glides from one drawn value to the next over hold samples
};

// A periodic or random generator: the set-up writes waveform and the two
// texts; configure derives the rest. 96 bytes.
struct PeriodicConfig {
    uint16_t waveform;   // a Waveform
    char rateText[26];   // rate or period with its unit, NUL-terminated
    char phaseText[28];  // start phase as an angle; read for Saw, Sin, Sqr, Tri only
    union {
        double phase;      // periodic: start phase in radians
        double heldValue;  // random: the value held (Rnd) or glided from (SRnd)
    };
    union {
        double step;       // periodic: phase increment per sample in radians
        double countdown;  // random: samples left until the next draw
    };
    double hold;    // random: samples per drawn value; may be fractional
    double target;  // SRnd: the value glided to
    double delta;   // SRnd: target - heldValue
};
static_assert(sizeof(PeriodicConfig) == 96);
static_assert(offsetof(PeriodicConfig, rateText) == 2 && offsetof(PeriodicConfig, phaseText) == 28);
static_assert(offsetof(PeriodicConfig, phase) == 56 && offsetof(PeriodicConfig, heldValue) == 56);
static_assert(offsetof(PeriodicConfig, step) == 64 && offsetof(PeriodicConfig, countdown) == 64);
static_assert(offsetof(PeriodicConfig, hold) == 72 && offsetof(PeriodicConfig, target) == 80 &&
              offsetof(PeriodicConfig, delta) == 88);

// Kind Periodic of configure. Reads the texts of a local copy (bounded to the
// field, so the block keeps the set-up's texts untouched and configure may
// run again with the same result) through the value notation, fills the
// derived fields and returns the evaluator of the waveform; null for a
// waveform above 5 or a null block. Random waveforms take two draws here.
// A step or phase that is not finite (a period of 0) is taken as 0: the
// generator stands at its phase. SRnd with an endless hold (0 Hz) returns
// evalRnd, which holds the first draw.
ModEvaluator ConfigurePeriodic(PeriodicConfig *config, uint32_t span, uint32_t sampleRate);

// The periodic waveforms reduce theta = index * step + phase by whole turns
// rounded down, so a negative theta lands in [0, 2pi) as well.

double evalSaw(uint32_t index, uint32_t total, void *config);
double evalSin(uint32_t index, uint32_t total, void *config);
double evalSqr(uint32_t index, uint32_t total, void *config);
double evalTri(uint32_t index, uint32_t total, void *config);
double evalRnd(uint32_t index, uint32_t total, void *config);   // ignores index and total
double evalSRnd(uint32_t index, uint32_t total, void *config);  // ignores index and total

// The random waveforms' runs without a draw, for ModulatorQuietRun and
// ModulatorFillQuiet; glides is true for SRnd.
uint32_t RandomQuietRun(const PeriodicConfig &config, uint32_t limit);
void FillRandomQuiet(PeriodicConfig &config, bool glides, uint32_t count, double *out);

// A source of uniform integers 0 .. 32767; a draw is its value / 32767.0.
using RandomDrawSource = int (*)();

// The default source: the C library's shared generator, never seeded here,
// so instances on one thread consume one sequence alternately.
int RandomDraw15();

// Replaces the draw source (tests script draws with it); null restores
// RandomDraw15. Set once, before configure; not for use while evaluating.
void SetRandomDrawSource(RandomDrawSource source);

// ---- breakpoint envelope --------------------------------------------------

constexpr uint8_t BreakpointCapacity = 20;

// A piecewise-linear curve through up to 20 (position, value) breakpoints.
// The operator fills count, positions and values; the evaluator owns the rest.
struct BreakpointConfig {
    uint8_t count;                        // breakpoints in use; more than 20 reads as 20
    uint8_t cursor;                       // next breakpoint not yet passed; 0 after configure
    float slope;                          // value change per span fraction in the segment
    float segmentStartPosition;           // position of the breakpoint that opened the segment
    float segmentStartValue;              // value at that breakpoint
    float positions[BreakpointCapacity];  // ascending span fractions, 0 .. 1
    float values[BreakpointCapacity];     // the value at each position
};
static_assert(offsetof(BreakpointConfig, slope) == 4 && offsetof(BreakpointConfig, positions) == 16 &&
              offsetof(BreakpointConfig, values) == 96 && sizeof(BreakpointConfig) == 176);

// Kind Breakpoint of configure: rewinds cursor and slope (the segment start
// is left as it is) and returns evalBreakpoints; null for a null block.
ModEvaluator ConfigureBreakpoints(BreakpointConfig *config);

// Breakpoint k takes effect at sample trunc(position[k] * total), the product
// in float. Breakpoints whose samples are passed together are passed in one
// call, so equal positions open the later segment and no slope divides by a
// zero width. Once every breakpoint is passed the last value holds (slope 0)
// and nothing past the list is read.
double evalBreakpoints(uint32_t index, uint32_t total, void *config);

// ---- audio-driven sources -------------------------------------------------

enum SourceMode : uint8_t {
    Normal = 0,   // sample * 2^-16 + 0.5; rest value 0.5
    Absolut = 1,  // |sample| * 2^-15; rest value 0
    AmpEnv = 2,   // amplitude envelope: rises at once, decays by 0.9995 per sample
    FrqEnv = 3,   // 2 / measured period in samples; 0.02 until one is measured
};

enum SourceMapping : uint8_t {
    Single = 0,   // s[index], then the rest value from index L on
    Repeat = 1,   // s[index mod L]
    Stretch = 2,  // the table stretched over the span, interpolated linearly
};

enum EnvelopeMethod : uint8_t {
    MaxDecay = 0,    // AmpEnv and FrqEnv: spacing of the magnitude's troughs
    PeakSearch = 1,  // FrqEnv only: spacing of the threshold passes
};

constexpr uint32_t AudioSourceChannels = 5;

// The recorded signal: up to five channels of count samples each. Nothing in
// the system fills one; a null channel reads as a table of 0 samples.
struct AudioSourceTable {
    const int16_t *channels[AudioSourceChannels];  // each channel's samples, or null
    uint32_t count;                                // L, samples per channel
};

// An audio-driven source. The operator fills mode, mapping, method, source
// and state; configure sets channel and prepares the state block.
struct AudioSourceConfig {
    uint8_t mode;                    // a SourceMode
    uint8_t mapping;                 // a SourceMapping
    uint8_t method;                  // an EnvelopeMethod; read for AmpEnv and FrqEnv only
    uint8_t channel;                 // channel of the table to read; configure sets 0
    uint32_t reserved;               // not used
    const AudioSourceTable *source;  // the signal
    void *state;                     // the mode's state block below; AmpEnv and FrqEnv only
};
static_assert(offsetof(AudioSourceConfig, reserved) == 4 && offsetof(AudioSourceConfig, source) == 8 &&
              offsetof(AudioSourceConfig, state) == 16);

// State of AmpEnv (MaxDecay).
struct AmpEnvelopeState {
    double envelope;  // current envelope, in sample units; 0.0
    double keep;      // share of the envelope kept per sample; 0.9995
    double gain;      // share of the new magnitude taken in; 1 - 0.9995
};

// State of FrqEnv with MaxDecay: the spacing of the magnitude's troughs.
struct TroughState {
    uint32_t lastIndex;  // position of the last trough; 0
    uint32_t period;     // last measured spacing; 100
    uint16_t previous;   // previous magnitude; 0
    uint8_t rising;      // the magnitude is rising; 1
    uint8_t falling;     // a peak has passed, a trough is awaited; 0
};

// State of FrqEnv with PeakSearch: the spacing of threshold passes. A zero
// sample arms the search and restarts the sum; the first non-zero sample
// after it that lifts the sum above 10 measures the spacing from the
// previous such sample and disarms. The sum saturates instead of wrapping.
struct PeakSearchState {
    uint32_t lastIndex;  // position of the last pass; 0
    uint32_t period;     // last measured spacing; 100
    int32_t sum;         // 16-bit readings summed since the last zero sample; 0
    uint8_t armed;       // a zero sample was seen since the last pass; 0
};

// Kind AudioSource of configure: sets channel 0, prepares the state block and
// returns one of fifteen evaluators by mode, mapping and method; null for a
// combination outside the table (AmpEnv takes only MaxDecay), a null block
// or table, or a null state block where the mode needs one.
//
// Readings shared by every mode: a table of 0 samples reads 0 everywhere (the
// mode's rest value; p = index); Stretch reads s[L-1] from source position
// L-1 on, never s[L]. FrqEnv's p is index (Single), index mod L (Repeat) or
// the truncated source position (Stretch). A measured spacing of 0 samples
// keeps the previous period, so the value never divides by 0.
ModEvaluator ConfigureAudioSource(AudioSourceConfig *config);

#endif
