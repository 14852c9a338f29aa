// The value notation: classifies the unit suffix of a setting text and
// rewrites the text's quantity in another notation of the same kind. Texts
// are NUL-terminated Windows-1252 bytes (the degree sign is 0xB0).
#ifndef QUADFX_NOTATION_H
#define QUADFX_NOTATION_H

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

// The class of the text's unit suffix for the kind.
UnitClass ClassifyUnit(const char *text, NotationKind kind);

// Writes text's quantity into out (NotationOutputBytes) in the given output
// notation. text is writable: colon readings leave it cut at its first colon.
void ConvertNotation(char *out, char *text, NotationKind kind, uint8_t notation);

// Level-only forms: ClassifyUnit and ConvertNotation with kind Level and
// notation 0, for a deliverable that carries no other kind.
UnitClass ClassifyLevelUnit(const char *text);
void ConvertLevel(char *out, char *text);

// Appends one blank and suffix after the last non-blank byte of text.
void AppendUnitSuffix(char *text, const char *suffix);

#endif
