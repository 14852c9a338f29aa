// Kinds Frequency (hertz and note names), PeriodFraction (fractions of the
// span and repetitions) and Angle (turns, degrees, minutes, seconds, radians).
#include <cstdio>

#include "common/notation/notation.h"

namespace notation_parts {

// ---- Frequency ------------------------------------------------------------

static const char *FirstNonBlank(const char *text) {
    while (*text == ' ') ++text;
    return text;
}

// Not "hz": a note name when the byte after the first non-blank one is '-'
// or '#'; whether it names a note is the reading's business.
static UnitClass FrequencyUnmatched(const char *text, size_t) {
    const char *letter = FirstNonBlank(text);
    if (letter[0] == '\0') return NoUnit;
    return (letter[1] == '-' || letter[1] == '#') ? 1 : NoUnit;
}

// Semitones above C of a letter and accidental, or -1 for no note (E#, B#, H#).
static int NoteSemitone(char letter, char accidental) {
    static const int naturals[] = {9, 11, 0, 2, 4, 5, 7, 11};  // a b c d e f g h
    const char lower = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
    if (lower < 'a' || lower > 'h') return -1;
    const int natural = naturals[lower - 'a'];
    if (accidental == '-') return natural;
    if (accidental != '#' || lower == 'e' || lower == 'b' || lower == 'h') return -1;
    return natural + 1;
}

// 55 Hz times two to the octave, then one semitone step after another (not a
// power) up to the note: A-0 is 110 Hz. Anything else is 1 Hz.
static double ReadNote(char *text, const InputRow *) {
    const char *letter = FirstNonBlank(text);
    if (letter[0] == '\0' || letter[1] == '\0') return 1.0;  // never reads past the terminator
    const int semitone = NoteSemitone(letter[0], letter[1]);
    const char octave = letter[2];
    if (semitone < 0 || octave < '0' || octave > '9') return 1.0;
    double value = 55.0 * static_cast<double>(1 << (octave - '0'));
    for (int step = 0; step < semitone + 3; ++step) value = value * 1.05946309436;
    return value;
}

static const char *PrintHertz(char *out, double value, const OutputRow *row) {
    // NaN fails the comparison and prints in the whole-hertz field.
    if (value < 10000.0)
        std::snprintf(out, NotationOutputBytes, "%-11.6f", value);
    else
        std::snprintf(out, NotationOutputBytes, "%-5.0f", value);
    return row->suffix;
}

static const UnitName FrequencyUnits[] = {{"hz", 0, false}};

static const InputRow FrequencyInputs[] = {
    {ReadPlain, 0.0, 0, 0},  // 0: "hz", no fraction reading
    {ReadNote, 0.0, 0, 0},   // 1: note name
};

static const OutputRow FrequencyOutputs[] = {
    {PrintHertz, nullptr, 0.0, "hz"},    // 0: "%-11.6f", from 10000 Hz on "%-5.0f"
    {PrintTimes, "%-6.4f", 1.0, ""},     // 1
};

const NotationTable FrequencyNotation = {
    FrequencyUnits,  CountOf(FrequencyUnits),  FrequencyUnmatched, FrequencyInputs,
    CountOf(FrequencyInputs), FrequencyOutputs, CountOf(FrequencyOutputs),
};

// ---- PeriodFraction -------------------------------------------------------

// n repetitions are a period of 1 / n. Zero repetitions have no period; like
// a zero denominator they read as 0, and a period of 0 prints "0.0000 rpts",
// so the two forms stay each other's inverse without dividing by zero.
static double ReadRepeats(char *text, const InputRow *) {
    const double repeats = ReadNumber(text);
    return repeats == 0.0 ? 0.0 : 1.0 / repeats;
}

static const char *PrintRepeats(char *out, double value, const OutputRow *row) {
    std::snprintf(out, NotationOutputBytes, row->format, value == 0.0 ? 0.0 : 1.0 / value);
    return row->suffix;
}

static const UnitName PeriodUnits[] = {{"%", 1, false}, {"%%", 2, false}, {"rpts", 3, false}};

static const InputRow PeriodInputs[] = {
    {ReadFraction, 0.0, 0, 0},  // 0: fraction of the span
    {ReadOver, 100.0, 0, 0},    // 1: "%"
    {ReadOver, 1000.0, 0, 0},   // 2: "%%"
    {ReadRepeats, 0.0, 0, 0},   // 3: "rpts"
};

static const OutputRow PeriodOutputs[] = {
    {PrintTimes, "%-10.8f", 1.0, ""},     // 0
    {PrintTimes, "%-3.0f", 100.0, "%"},   // 1
    {PrintTimes, "%-4.0f", 1000.0, "%%"}, // 2
    {PrintRepeats, "%7.4f", 0.0, "rpts"}, // 3
};

const NotationTable PeriodFractionNotation = {
    PeriodUnits,  CountOf(PeriodUnits),  UnmatchedIsZero, PeriodInputs,
    CountOf(PeriodInputs), PeriodOutputs, CountOf(PeriodOutputs),
};

// ---- Angle ----------------------------------------------------------------

// Divisors from turns of degrees, arc minutes and arc seconds.
static const double ArcDivisors[] = {360.0, 21600.0, 1296000.0};

// Colon forms: field i is in the unit firstUnit + i, summed left to right.
static double ReadArcFields(char *text, const InputRow *row) {
    double fields[3];
    ReadColonFields(text, fields, row->fields);
    double value = fields[0] / ArcDivisors[row->firstUnit];
    for (unsigned i = 1; i < row->fields; ++i) value = value + fields[i] / ArcDivisors[row->firstUnit + i];
    return value;
}

static const UnitName AngleUnits[] = {
    {"%", 1, false},       {"%%", 2, false},           {"\xB0", 3, false},  {"'", 4, false},
    {"\"", 5, false},      {"':\"", 6, false},         {"\xB0:'", 7, false}, {"\xB0:':\"", 8, false},
    {"rad", 9, false},     {"grd", 10, false},
};

static const InputRow AngleInputs[] = {
    {ReadFraction, 0.0, 0, 0},              // 0: turns
    {ReadOver, 100.0, 0, 0},                // 1: "%"
    {ReadOver, 1000.0, 0, 0},               // 2: "%%"
    {ReadOver, 360.0, 0, 0},                // 3: degrees
    {ReadOver, 21600.0, 0, 0},              // 4: arc minutes
    {ReadOver, 1296000.0, 0, 0},            // 5: arc seconds
    {ReadArcFields, 0.0, 1, 2},             // 6: "':\""
    {ReadArcFields, 0.0, 0, 2},             // 7: "°:'"
    {ReadArcFields, 0.0, 0, 3},             // 8: "°:':\""
    {ReadOver, 6.283185307179586, 0, 0},    // 9: radians
    {ReadOver, 400.0, 0, 0},                // 10: grads
};

static const OutputRow AngleOutputs[] = {
    {PrintTimes, "%-10.8f", 1.0, ""},                // 0
    {PrintTimes, "%-3.0f", 100.0, "%"},              // 1
    {PrintTimes, "%-4.0f", 1000.0, "%%"},            // 2
    {PrintTimes, "%-6.4f", 360.0, "\xB0"},           // 3
    {PrintTimes, "%-7.4f", 21600.0, "'"},            // 4
    {PrintTimes, "%-7.4f", 1296000.0, "\""},         // 5
    {nullptr, nullptr, 0.0, ""},                     // 6
    {nullptr, nullptr, 0.0, ""},                     // 7
    {nullptr, nullptr, 0.0, ""},                     // 8
    {PrintTimes, "%-7.4f", 6.283185307179586, "rad"},// 9
};

const NotationTable AngleNotation = {
    AngleUnits,  CountOf(AngleUnits),  UnmatchedIsZero, AngleInputs,
    CountOf(AngleInputs), AngleOutputs, CountOf(AngleOutputs),
};

}  // namespace notation_parts
