// Kind Level: factors, percentages, decibels and 16-bit sample levels, and
// the level-only forms of the deliverable that carries no other kind.
#include <cmath>
#include <cstdio>

#include "common/notation/notation.h"

namespace notation_parts {

// The square root of two to twelve digits: 3 decibels per factor of it.
static constexpr double DecibelBase = 1.41421356237;

// "inf db" (any case, from the very first byte) is silence.
static double ReadDecibels(char *text, const InputRow *) {
    const char *inf = "inf";
    for (int i = 0; i < 3; ++i) {
        const char c = text[i];  // stops at the terminator: never reads past it
        if ((c | 0x20) != inf[i]) return std::pow(DecibelBase, ReadNumber(text) / 3.0);
    }
    return 0.0;
}

static const char *PrintDecibels(char *out, double value, const OutputRow *row) {
    if (value == 0.0)
        std::snprintf(out, NotationOutputBytes, "%s", "inf");
    else
        std::snprintf(out, NotationOutputBytes, row->format,
                      std::log(std::fabs(value)) * 3.0 / std::log(DecibelBase));
    return row->suffix;
}

static const UnitName LevelUnits[] = {
    {"a%", 1, false}, {"a%%", 2, false}, {"r%", 3, false}, {"r%%", 4, false},
    {"%", 1, true},   {"%%", 2, true},   {"db", 5, false}, {"lv", 6, false},
};

static const InputRow LevelInputs[] = {
    {ReadFraction, 0.0, 0, 0},               // 0: factor or fraction
    {ReadOver, 100.0, 0, 0},                 // 1: "a%"
    {ReadOver, 1000.0, 0, 0},                // 2: "a%%"
    {ReadRelativeOver, 100.0, 0, 0},         // 3: "r%"
    {ReadRelativeOver, 1000.0, 0, 0},        // 4: "r%%"
    {ReadDecibels, 0.0, 0, 0},               // 5: "db"
    {ReadTimes, 0.000030517578125, 0, 0},    // 6: "lv", x / 32768
};

// "lv" prints with 32767, so full scale 1.0 is "32767 lv".
static const OutputRow LevelOutputs[] = {
    {PrintTimes, "%-10.8f", 1.0, ""},        // 0: factor
    {PrintTimes, "%-3.0f", 100.0, "%"},      // 1
    {PrintTimes, "%-4.0f", 1000.0, "%%"},    // 2
    {PrintRelative, "%-+3.0f", 100.0, "%"},  // 3: difference from unity
    {PrintRelative, "%-+4.0f", 1000.0, "%%"},// 4
    {PrintDecibels, "%-+6.4f", 0.0, "db"},   // 5
    {PrintTimes, "%-5.0f", 32767.0, "lv"},   // 6
};

const NotationTable LevelNotation = {
    LevelUnits,  CountOf(LevelUnits),  UnmatchedIsZero, LevelInputs,
    CountOf(LevelInputs), LevelOutputs, CountOf(LevelOutputs),
};

}  // namespace notation_parts

UnitClass ClassifyLevelUnit(const char *text) {
    return notation_parts::ClassifyByTable(text, &notation_parts::LevelNotation);
}

void ConvertLevel(char *out, char *text) {
    notation_parts::ConvertByTable(out, text, &notation_parts::LevelNotation, 0);
}
