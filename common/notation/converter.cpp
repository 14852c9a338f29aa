// The converter's frame shared by every kind: number and fraction readings,
// bounded printing, the suffix appender and the left trim.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/notation/notation.h"

namespace notation_parts {

// atof's reading (strtod): it stops at the terminator or the first byte that
// cannot continue a number. Like atof it also takes "inf", "nan" and
// hexadecimal numbers; the converter prints whatever value results within its
// buffer, so those forms are kept rather than refused. Reading and printing
// both follow the C library's current locale, as atof and snprintf do.
double ReadNumber(const char *text) { return std::strtod(text, nullptr); }

double ReadFraction(char *text, const InputRow *) {
    char *slash = std::strchr(text, '/');
    if (!slash) return ReadNumber(text);
    *slash = '\0';
    const double denominator = ReadNumber(slash + 1);
    const double value = denominator == 0.0 ? 0.0 : ReadNumber(text) / denominator;
    *slash = '/';
    return value;
}

double ReadTimes(char *text, const InputRow *row) { return ReadNumber(text) * row->constant; }

double ReadOver(char *text, const InputRow *row) { return ReadNumber(text) / row->constant; }

double ReadRelativeOver(char *text, const InputRow *row) {
    return 1.0 + ReadNumber(text) / row->constant;
}

// Every number is printed into the whole output buffer and no further: a
// magnitude too long for it is cut by snprintf, the terminator stays inside.
const char *PrintTimes(char *out, double value, const OutputRow *row) {
    std::snprintf(out, NotationOutputBytes, row->format, value * row->constant);
    return row->suffix;
}

// The signed percent notations print the value's difference from unity, so
// that "+50 %" read back as a signed percent gives the same value.
const char *PrintRelative(char *out, double value, const OutputRow *row) {
    std::snprintf(out, NotationOutputBytes, row->format, (value - 1.0) * row->constant);
    return row->suffix;
}

// The length of the text in a buffer of NotationOutputBytes, or the whole
// buffer when it holds no terminator.
static size_t BoundedLength(const char *buffer) {
    const void *terminator = std::memchr(buffer, '\0', NotationOutputBytes);
    return terminator ? static_cast<size_t>(static_cast<const char *>(terminator) - buffer)
                      : NotationOutputBytes;
}

// Removes the leading blanks of out. A kept buffer without a terminator is
// trimmed as if one followed its last byte, and then gets one.
static void TrimLeadingBlanks(char *out) {
    const size_t length = BoundedLength(out);
    size_t first = 0;
    while (first < length && out[first] == ' ') ++first;
    if (first == 0) return;
    std::memmove(out, out + first, length - first);
    out[length - first] = '\0';
}

void ConvertByTable(char *out, char *text, const NotationTable *table, uint8_t notation) {
    if (!text) {
        out[0] = '\0';
        return;
    }
    if (table) {
        const UnitClass unitClass = ClassifyByTable(text, table);
        const InputRow *input = unitClass < table->inputCount ? &table->inputs[unitClass] : nullptr;
        const double value = (input && input->read) ? input->read(text, input) : 1.0;
        const uint8_t d = notation & 0x7F;
        const OutputRow *output = d < table->outputCount ? &table->outputs[d] : nullptr;
        if (output && output->print) {
            const char *suffix = output->print(out, value, output);
            if (suffix[0] != '\0' && !(notation & SuppressSuffix)) AppendUnitSuffix(out, suffix);
        }
    }
    TrimLeadingBlanks(out);
}

}  // namespace notation_parts

void AppendUnitSuffix(char *text, const char *suffix) {
    const size_t length = notation_parts::BoundedLength(text);
    if (length == NotationOutputBytes) return;  // no text within the buffer
    size_t end = length;
    while (end > 0 && text[end - 1] == ' ') --end;
    const size_t suffixLength = std::strlen(suffix);
    if (suffixLength + 2 > NotationOutputBytes - end) return;  // blank, suffix, terminator
    text[end] = ' ';
    std::memcpy(text + end + 1, suffix, suffixLength + 1);
}
