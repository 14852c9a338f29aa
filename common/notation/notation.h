// The value notation: classifies the unit suffix of a setting text and
// rewrites the text's quantity in another notation of the same kind. Texts
// are NUL-terminated Windows-1252 bytes (the degree sign is 0xB0).
#ifndef QUADFX_NOTATION_H
#define QUADFX_NOTATION_H

#include <cstddef>
#include <cstdint>

enum NotationKind : uint8_t {
    Level,           // amplitude factor
    PitchRatio,      // frequency ratio
    Frequency,       // hertz
    PeriodFraction,  // period as a fraction of the span
    Duration,        // milliseconds
    Proportion,      // plain fraction
    PlainNumber,     // the number itself
    Angle,           // turns
};

using UnitClass = uint8_t;
constexpr UnitClass NoUnit = 255;

// Bit 7 of a notation byte: print the number without its unit suffix.
constexpr uint8_t SuppressSuffix = 0x80;

// Bytes of every output buffer handed to the converter.
constexpr unsigned NotationOutputBytes = 28;

// The class of the text's unit suffix for the kind (NoUnit for a null text).
UnitClass ClassifyUnit(const char *text, NotationKind kind);

// Writes text's quantity into out (NotationOutputBytes) in the given output
// notation. text is writable: colon readings leave it cut at its first colon.
void ConvertNotation(char *out, char *text, NotationKind kind, uint8_t notation);

// Level-only forms: ClassifyUnit and ConvertNotation with kind Level and
// notation 0, for a deliverable that carries no other kind.
UnitClass ClassifyLevelUnit(const char *text);
void ConvertLevel(char *out, char *text);

// Appends one blank and suffix after the last non-blank byte of text.
// text is a buffer of NotationOutputBytes: the suffix goes in whole or not
// at all, so nothing lands past it and no shortened suffix names another unit.
void AppendUnitSuffix(char *text, const char *suffix);

// ---- pieces the converter's sources share ---------------------------------
// Every kind is a table of unit names, input rows (by class) and output rows
// (by notation) run by one frame. The level forms carry only the unit search,
// the number and fraction readings, the frame and the Level table.
namespace notation_parts {

// One unit suffix of a kind and the class it yields.
struct UnitName {
    const char *name;         // the suffix, matched whole and ASCII case-insensitively
    UnitClass unitClass;      // class when matched
    bool relativeWhenSigned;  // class + 2 when the text's first byte is '+' or '-'
};

struct InputRow;
struct OutputRow;

// Reads text's value in the kind's base unit; colon forms leave text cut.
using ReadValue = double (*)(char *text, const InputRow *row);
// Prints value into out (NotationOutputBytes); returns the suffix to append.
using PrintValue = const char *(*)(char *out, double value, const OutputRow *row);

// How one unit class reads.
struct InputRow {
    ReadValue read;     // null: the class reads as 1.0
    double constant;    // scale, divisor or base of the reading
    uint8_t firstUnit;  // colon forms: unit of the first field
    uint8_t fields;     // colon forms: number of fields
};

// How one output notation prints.
struct OutputRow {
    PrintValue print;    // null: nothing printed, the buffer is kept
    const char *format;  // the number's format; null where the printer holds its own
    double constant;     // factor, divisor or base of the printed quantity
    const char *suffix;  // "" for none; clock forms: the longest suffix
};

// Everything the converter knows of one kind.
struct NotationTable {
    const UnitName *units;  // the kind's suffixes
    uint8_t unitCount;      // entries in units
    // Class of a unit none of units matched; unitLength 0: the text ends in a digit.
    UnitClass (*unmatched)(const char *text, size_t unitLength);
    const InputRow *inputs;    // indexed by class
    uint8_t inputCount;        // classes with a row
    const OutputRow *outputs;  // indexed by output notation
    uint8_t outputCount;       // notations with a row
};

// Entries of a table, for the NotationTable counts.
template <typename Entry, size_t N>
constexpr uint8_t CountOf(const Entry (&)[N]) {
    static_assert(N < 256, "a kind has fewer than 256 entries");
    return static_cast<uint8_t>(N);
}

extern const NotationTable LevelNotation;
extern const NotationTable PitchRatioNotation;
extern const NotationTable FrequencyNotation;
extern const NotationTable PeriodFractionNotation;
extern const NotationTable DurationNotation;
extern const NotationTable ProportionNotation;
extern const NotationTable PlainNumberNotation;
extern const NotationTable AngleNotation;

// The class of text's unit by table; NoUnit for a null text.
UnitClass ClassifyByTable(const char *text, const NotationTable *table);
// The frame: null text, classification, reading, printing, suffix, left trim.
// A null table prints nothing.
void ConvertByTable(char *out, char *text, const NotationTable *table, uint8_t notation);

// The number at the start of text, read as atof reads it.
double ReadNumber(const char *text);
// Fills fields[0..count) from text's colon-separated numbers; the colons used
// become terminators and a field without its colon reads 0.
void ReadColonFields(char *text, double *fields, unsigned count);

// Readings several kinds share.
double ReadPlain(char *text, const InputRow *row);         // x
double ReadFraction(char *text, const InputRow *row);      // x, or x / denominator
double ReadTimes(char *text, const InputRow *row);         // x * constant
double ReadOver(char *text, const InputRow *row);          // x / constant
double ReadRelativeOver(char *text, const InputRow *row);  // 1 + x / constant
UnitClass UnmatchedIsZero(const char *text, size_t unitLength);  // class 0

// Printings several kinds share: format of the quantity, then row->suffix.
const char *PrintTimes(char *out, double value, const OutputRow *row);     // value * constant
const char *PrintRelative(char *out, double value, const OutputRow *row);  // (value - 1) * constant

}  // namespace notation_parts

#endif
