// libFuzzer target for the value notation. Input: kind byte (any value, so
// kinds above the last too), notation byte, buffer byte, then the text.
// The buffer byte sets the output buffer's former content: bit 7 passes a
// null text, bit 6 fills with blanks instead of letters, bits 0-5 place the
// terminator (28 and above: none). Checks that nothing is written past the
// 28 bytes, that the text only loses colons to terminators, and that the
// level forms agree with kind Level.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/notation/notation.h"

namespace {

constexpr size_t GuardBytes = 64;
constexpr unsigned char Guard = 0xA5;

struct OutputArea {
    char bytes[NotationOutputBytes + GuardBytes];
};

void Fill(OutputArea *area, uint8_t mode) {
    std::memset(area->bytes, (mode & 0x40) ? ' ' : 'k', NotationOutputBytes);
    if ((mode & 0x3F) < NotationOutputBytes) area->bytes[mode & 0x3F] = '\0';
    std::memset(area->bytes + NotationOutputBytes, Guard, GuardBytes);
}

void CheckGuard(const OutputArea &area) {
    for (size_t i = NotationOutputBytes; i < sizeof area.bytes; ++i)
        if (static_cast<unsigned char>(area.bytes[i]) != Guard) std::abort();
}

// A writable, exactly sized, NUL-terminated copy.
char *CopyText(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (!text) std::abort();
    std::memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

// Every byte is as it was, or was a colon and is now a terminator.
void CheckOnlyColonsCut(const char *before, const char *after, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (after[i] != before[i] && !(before[i] == ':' && after[i] == '\0')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const NotationKind kind = static_cast<NotationKind>(data[0]);
    const uint8_t notation = data[1];
    const uint8_t mode = data[2];
    const bool nullText = (mode & 0x80) != 0;
    data += 3;
    size -= 3;

    char *original = CopyText(data, size);
    char *text = nullText ? nullptr : CopyText(data, size);

    if (text) {
        const UnitClass unitClass = ClassifyUnit(text, kind);
        const bool mayHaveNoUnit = kind == Frequency || kind == Duration || kind > Angle;
        if (unitClass == NoUnit && !mayHaveNoUnit) std::abort();
        if (kind > Angle && unitClass != NoUnit) std::abort();
        if (kind == Level && ClassifyLevelUnit(text) != unitClass) std::abort();
    }

    OutputArea area;
    Fill(&area, mode);
    const bool terminatedBefore = std::memchr(area.bytes, '\0', NotationOutputBytes) != nullptr;
    ConvertNotation(area.bytes, text, kind, notation);
    CheckGuard(area);
    if (terminatedBefore && !std::memchr(area.bytes, '\0', NotationOutputBytes)) std::abort();
    if (text) CheckOnlyColonsCut(original, text, size);

    if (kind == Level && (notation & 0x7F) == 0) {
        char *again = nullText ? nullptr : CopyText(data, size);
        OutputArea level;
        Fill(&level, mode);
        ConvertLevel(level.bytes, again);
        CheckGuard(level);
        if (std::memcmp(level.bytes, area.bytes, NotationOutputBytes) != 0) std::abort();
        if (again && std::memcmp(again, text, size) != 0) std::abort();
        std::free(again);
    }

    std::free(text);
    std::free(original);
    return 0;
}
