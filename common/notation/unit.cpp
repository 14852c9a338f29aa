// Finding the unit suffix at the end of a setting text and naming its class.
#include <cstring>

#include "common/notation/notation.h"

namespace notation_parts {

static bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters fold; bytes from 0x80 on (the degree sign) stay as they are.
static char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the unit begins: past the trailing blanks, back over every byte that
// is neither a digit nor a blank. A text without such a stop (empty, "db",
// "inf", all blanks) is unit from its first byte on; the search never steps
// before the start. Positions are size_t, so texts of any length work.
static size_t UnitStart(const char *text, size_t length) {
    size_t start = length;
    while (start > 0 && text[start - 1] == ' ') --start;
    while (start > 0 && !IsDecimalDigit(text[start - 1]) && text[start - 1] != ' ') --start;
    return start;
}

static bool UnitIs(const char *unit, size_t unitLength, const char *name) {
    if (std::strlen(name) != unitLength) return false;
    for (size_t i = 0; i < unitLength; ++i)
        if (FoldAscii(unit[i]) != FoldAscii(name[i])) return false;
    return true;
}

UnitClass ClassifyByTable(const char *text, const NotationTable *table) {
    if (!text) return NoUnit;  // not a text: no unit to recognise
    const size_t length = std::strlen(text);
    const size_t start = UnitStart(text, length);
    const size_t unitLength = length - start;
    const bool signedText = text[0] == '+' || text[0] == '-';
    for (uint8_t i = 0; i < table->unitCount; ++i) {
        const UnitName &name = table->units[i];
        if (!UnitIs(text + start, unitLength, name.name)) continue;
        return (name.relativeWhenSigned && signedText) ? static_cast<UnitClass>(name.unitClass + 2)
                                                       : name.unitClass;
    }
    return table->unmatched(text, unitLength);
}

UnitClass UnmatchedIsZero(const char *, size_t) { return 0; }

}  // namespace notation_parts
