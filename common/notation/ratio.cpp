// Kinds PitchRatio (ratios, percentages, semitones and cents), Proportion
// and PlainNumber.
#include <cmath>
#include <cstdio>

#include "common/notation/notation.h"

namespace notation_parts {

// ---- PitchRatio -----------------------------------------------------------

// The twelfth and twelve-hundredth roots of two to twelve digits.
static constexpr double Semitone = 1.05946309436, Cent = 1.00057778951;

static double ReadPower(char *text, const InputRow *row) { return std::pow(row->constant, ReadNumber(text)); }

static double ReadSemitonesCents(char *text, const InputRow *) {
    double fields[2];
    ReadColonFields(text, fields, 2);
    return std::pow(Semitone, fields[0] + fields[1] / 100.0);
}

// A ratio at or below 0 has no pitch; it prints "-inf", the pitch a ratio
// falling towards 0 tends to, which reads back as the ratio 0.
static const char *PrintPitch(char *out, double value, const OutputRow *row) {
    const double steps = value <= 0.0 ? -HUGE_VAL : std::log(value) / std::log(row->constant);
    std::snprintf(out, NotationOutputBytes, row->format, steps);
    return row->suffix;
}

static const UnitName PitchUnits[] = {
    {"a%", 1, false}, {"a%%", 2, false}, {"r%", 3, false}, {"r%%", 4, false}, {"%", 1, true},
    {"%%", 2, true},  {"st", 5, false},  {"ct", 6, false}, {"st:ct", 7, false},
};

static const InputRow PitchInputs[] = {
    {ReadFraction, 0.0, 0, 0},        // 0: ratio or fraction
    {ReadOver, 100.0, 0, 0},          // 1: "a%"
    {ReadOver, 1000.0, 0, 0},         // 2: "a%%"
    {ReadRelativeOver, 100.0, 0, 0},  // 3: "r%"
    {ReadRelativeOver, 1000.0, 0, 0}, // 4: "r%%"
    {ReadPower, Semitone, 0, 0},      // 5: "st"
    {ReadPower, Cent, 0, 0},          // 6: "ct"
    {ReadSemitonesCents, 0.0, 0, 2},  // 7: "st:ct"
};

static const OutputRow PitchOutputs[] = {
    {PrintTimes, "%-10.8f", 1.0, ""},        // 0
    {PrintTimes, "%-3.0f", 100.0, "%"},      // 1
    {PrintTimes, "%-4.0f", 1000.0, "%%"},    // 2
    {PrintRelative, "%-+3.0f", 100.0, "%"},  // 3: as Level
    {PrintRelative, "%-+4.0f", 1000.0, "%%"},// 4: as Level
    {PrintPitch, "%-+3.0f", Semitone, "st"}, // 5
    {PrintPitch, "%-+4.0f", Cent, "ct"},     // 6
};

const NotationTable PitchRatioNotation = {
    PitchUnits,  CountOf(PitchUnits),  UnmatchedIsZero, PitchInputs,
    CountOf(PitchInputs), PitchOutputs, CountOf(PitchOutputs),
};

// ---- Proportion -----------------------------------------------------------

// Unlike Level, "%" and "%%" have no relative form here.
static const UnitName ProportionUnits[] = {{"%", 1, false}, {"%%", 2, false}};

static const InputRow ProportionInputs[] = {
    {ReadFraction, 0.0, 0, 0},  // 0
    {ReadOver, 100.0, 0, 0},    // 1: "%"
    {ReadOver, 1000.0, 0, 0},   // 2: "%%"
};

static const OutputRow ProportionOutputs[] = {
    {PrintTimes, "%-10.8f", 1.0, ""},     // 0
    {PrintTimes, "%-3.0f", 100.0, "%"},   // 1
    {PrintTimes, "%-4.0f", 1000.0, "%%"}, // 2
};

const NotationTable ProportionNotation = {
    ProportionUnits,  CountOf(ProportionUnits),  UnmatchedIsZero, ProportionInputs,
    CountOf(ProportionInputs), ProportionOutputs, CountOf(ProportionOutputs),
};

// ---- PlainNumber ----------------------------------------------------------

// A signed number without a unit is class 1.
static UnitClass PlainUnmatched(const char *text, size_t unitLength) {
    return (unitLength == 0 && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
}

// Class 1 reads its number as class 0 does: "-5" is -5, "+5" is 5.
static const InputRow PlainInputs[] = {
    {ReadPlain, 0.0, 0, 0},  // 0: no fraction reading
    {ReadPlain, 0.0, 0, 0},  // 1: signed, no unit
};

static const OutputRow PlainOutputs[] = {
    {PrintTimes, "%-7.4f", 1.0, ""},  // 0
};

const NotationTable PlainNumberNotation = {
    nullptr, 0, PlainUnmatched, PlainInputs, CountOf(PlainInputs), PlainOutputs, CountOf(PlainOutputs),
};

}  // namespace notation_parts
