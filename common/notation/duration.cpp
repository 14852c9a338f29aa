// Kind Duration: hours to milliseconds, colon clock forms, sample counts and
// frame counts at 25, 30 and 24 frames per second, all in milliseconds.
#include <cstdint>
#include <cstdio>

#include "common/notation/notation.h"

namespace notation_parts {

// Milliseconds of an hour, a minute, a second and a millisecond.
static const double ClockMultipliers[] = {3600000.0, 60000.0, 1000.0, 1.0};

// Two to four fields; field i is in the unit firstUnit + i (0 h, 1 m, 2 s,
// 3 ms), summed left to right; with a frame rate (constant, frames per
// millisecond) the last field counts frames instead.
static double ReadClockFields(char *text, const InputRow *row) {
    double fields[4];
    ReadColonFields(text, fields, row->fields);
    const unsigned last = row->fields - 1u;
    double value = fields[0] * ClockMultipliers[row->firstUnit];
    for (unsigned i = 1; i < last; ++i) value = value + fields[i] * ClockMultipliers[row->firstUnit + i];
    if (row->constant != 0.0) return value + fields[last] / row->constant;
    return value + fields[last] * ClockMultipliers[row->firstUnit + last];
}

static const char *PrintOver(char *out, double value, const OutputRow *row) {
    std::snprintf(out, NotationOutputBytes, row->format, value / row->constant);
    return row->suffix;
}

// "sv" prints whole milliseconds as a 32-bit number: truncated toward zero,
// saturated at the 32-bit limits, NaN as 0, so the conversion is always defined.
static long WholeMilliseconds(double value) {
    if (value != value) return 0;
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<long>(static_cast<int32_t>(value));
}

static const char *PrintSamples(char *out, double value, const OutputRow *row) {
    std::snprintf(out, NotationOutputBytes, "%7ld", WholeMilliseconds(value));
    return row->suffix;
}

// A clock field: truncated toward zero into 16 bits, always defined.
static uint16_t ClockField(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 65535.0) return 65535;
    return static_cast<uint16_t>(x);
}

// The clock forms hold 16-bit unsigned fields: a negative or NaN duration
// prints as 0, and one of 65536 hours or more as the last whole millisecond
// below, "65535:59:59:999".
static double ClockRange(double value) {
    if (!(value > 0.0)) return 0.0;
    const double longest = 65536.0 * 3600000.0 - 1.0;
    return value > longest ? longest : value;
}

// Fields h, m, s and the last (milliseconds, or frames when constant is a
// frame rate); the leading zero fields up to the first non-zero one of h, m,
// s are left out, and the suffix, a tail of row->suffix, loses them too.
static const char *PrintClock(char *out, double value, const OutputRow *row) {
    const double v = ClockRange(value);
    const uint16_t h = ClockField(v / 3600000.0);
    double r = v - h * 3600000.0;
    const uint16_t m = ClockField(r / 60000.0);
    r = r - m * 60000.0;
    const uint16_t s = ClockField(r / 1000.0);
    r = r - s * 1000.0;
    const bool frames = row->constant != 0.0;
    const uint16_t last = ClockField(frames ? r * row->constant : r);
    unsigned dropped;
    if (h != 0) {
        dropped = 0;
        std::snprintf(out, NotationOutputBytes, frames ? "%02d:%02d:%02d:%02d" : "%02d:%02d:%02d:%03d",
                      h, m, s, last);
    } else if (m != 0) {
        dropped = 1;
        std::snprintf(out, NotationOutputBytes, frames ? "%02d:%02d:%02d" : "%02d:%02d:%03d", m, s, last);
    } else if (s != 0) {
        dropped = 2;
        std::snprintf(out, NotationOutputBytes, frames ? "%02d:%02d" : "%02d:%03d", s, last);
    } else {
        dropped = 3;
        std::snprintf(out, NotationOutputBytes, frames ? "%02d" : "%03d", last);
    }
    return row->suffix + 2 * dropped;  // "h:m:s:ms" -> "m:s:ms" -> "s:ms" -> "ms"
}

static const UnitName DurationUnits[] = {
    {"h", 0, false},         {"m", 1, false},         {"s", 2, false},
    {"ms", 3, false},        {"s:ms", 4, false},      {"m:s", 5, false},
    {"h:m", 6, false},       {"m:s:ms", 7, false},    {"h:m:s", 8, false},
    {"h:m:s:ms", 9, false},  {"sv", 10, false},       {"pf", 11, false},
    {"nf", 12, false},       {"mf", 13, false},       {"s:pf", 14, false},
    {"m:s:pf", 15, false},   {"h:m:s:pf", 16, false}, {"s:nf", 17, false},
    {"m:s:nf", 18, false},   {"h:m:s:nf", 19, false}, {"s:mf", 20, false},
    {"m:s:mf", 21, false},   {"h:m:s:mf", 22, false},
};

// Every other unit, and none, is no duration.
static UnitClass DurationUnmatched(const char *, size_t) { return NoUnit; }

// Frames per millisecond.
static constexpr double Pal = 0.025, Ntsc = 0.03, Film = 0.024;

static const InputRow DurationInputs[] = {
    {ReadTimes, 3600000.0, 0, 0},      // 0: "h"
    {ReadTimes, 60000.0, 0, 0},        // 1: "m"
    {ReadTimes, 1000.0, 0, 0},         // 2: "s"
    {ReadPlain, 0.0, 0, 0},            // 3: "ms"
    {ReadClockFields, 0.0, 2, 2},      // 4: "s:ms"
    {ReadClockFields, 0.0, 1, 2},      // 5: "m:s"
    {ReadClockFields, 0.0, 0, 2},      // 6: "h:m"
    {ReadClockFields, 0.0, 1, 3},      // 7: "m:s:ms"
    {ReadClockFields, 0.0, 0, 3},      // 8: "h:m:s"
    {ReadClockFields, 0.0, 0, 4},      // 9: "h:m:s:ms"
    {ReadPlain, 0.0, 0, 0},            // 10: "sv", not scaled
    {ReadOver, Pal, 0, 0},             // 11: "pf"
    {ReadOver, Ntsc, 0, 0},            // 12: "nf"
    {ReadOver, Film, 0, 0},            // 13: "mf"
    {ReadClockFields, Pal, 2, 2},      // 14: "s:pf"
    {ReadClockFields, Pal, 1, 3},      // 15: "m:s:pf"
    {ReadClockFields, Pal, 0, 4},      // 16: "h:m:s:pf"
    {ReadClockFields, Ntsc, 2, 2},     // 17: "s:nf"
    {ReadClockFields, Ntsc, 1, 3},     // 18: "m:s:nf"
    {ReadClockFields, Ntsc, 0, 4},     // 19: "h:m:s:nf"
    {ReadClockFields, Film, 2, 2},     // 20: "s:mf"
    {ReadClockFields, Film, 1, 3},     // 21: "m:s:mf"
    {ReadClockFields, Film, 0, 4},     // 22: "h:m:s:mf"
};

static const OutputRow DurationOutputs[] = {
    {PrintOver, "%-6.4f", 3600000.0, "h"},   // 0
    {PrintOver, "%-7.4f", 60000.0, "m"},     // 1
    {PrintOver, "%-7.4f", 1000.0, "s"},      // 2
    {PrintTimes, "%-7.4f", 1.0, "ms"},       // 3
    {nullptr, nullptr, 0.0, ""},             // 4
    {nullptr, nullptr, 0.0, ""},             // 5
    {nullptr, nullptr, 0.0, ""},             // 6
    {nullptr, nullptr, 0.0, ""},             // 7
    {nullptr, nullptr, 0.0, ""},             // 8
    {PrintClock, nullptr, 0.0, "h:m:s:ms"},  // 9
    {PrintSamples, nullptr, 0.0, "sv"},      // 10: "%7ld"
    {PrintTimes, "%7.4f", Pal, "pf"},        // 11
    {PrintTimes, "%7.4f", Ntsc, "nf"},       // 12
    {PrintTimes, "%7.4f", Film, "mf"},       // 13
    {nullptr, nullptr, 0.0, ""},             // 14
    {nullptr, nullptr, 0.0, ""},             // 15
    {PrintClock, nullptr, Pal, "h:m:s:pf"},  // 16
    {nullptr, nullptr, 0.0, ""},             // 17
    {nullptr, nullptr, 0.0, ""},             // 18
    {PrintClock, nullptr, Ntsc, "h:m:s:nf"}, // 19
    {nullptr, nullptr, 0.0, ""},             // 20
    {nullptr, nullptr, 0.0, ""},             // 21
    {PrintClock, nullptr, Film, "h:m:s:mf"}, // 22
};

const NotationTable DurationNotation = {
    DurationUnits,  CountOf(DurationUnits),  DurationUnmatched, DurationInputs,
    CountOf(DurationInputs), DurationOutputs, CountOf(DurationOutputs),
};

}  // namespace notation_parts
