// ClassifyUnit and ConvertNotation over the tables of all eight kinds, and
// the colon-separated readings of the compound units.
#include <cstring>

#include "common/notation/notation.h"

namespace notation_parts {

double ReadPlain(char *text, const InputRow *) { return ReadNumber(text); }

// Each field after the first starts after the next colon, which becomes a
// terminator and stays one; the unit's own colons count, so "5 m:s:ms" reads
// its missing fields as 0.
void ReadColonFields(char *text, double *fields, unsigned count) {
    fields[0] = ReadNumber(text);
    char *from = text;
    for (unsigned i = 1; i < count; ++i) {
        char *colon = std::strchr(from, ':');
        if (!colon) {
            fields[i] = 0.0;
            continue;
        }
        *colon = '\0';
        from = colon + 1;
        fields[i] = ReadNumber(from);
    }
}

// Kinds above the last have no table: their texts have no unit and print nothing.
static const NotationTable *const KindTables[] = {
    &LevelNotation,    &PitchRatioNotation,  &FrequencyNotation, &PeriodFractionNotation,
    &DurationNotation, &ProportionNotation,  &PlainNumberNotation, &AngleNotation,
};

static const NotationTable *TableOfKind(NotationKind kind) {
    return kind < sizeof KindTables / sizeof KindTables[0] ? KindTables[kind] : nullptr;
}

}  // namespace notation_parts

UnitClass ClassifyUnit(const char *text, NotationKind kind) {
    const notation_parts::NotationTable *table = notation_parts::TableOfKind(kind);
    return table ? notation_parts::ClassifyByTable(text, table) : NoUnit;
}

void ConvertNotation(char *out, char *text, NotationKind kind, uint8_t notation) {
    notation_parts::ConvertByTable(out, text, notation_parts::TableOfKind(kind), notation);
}
