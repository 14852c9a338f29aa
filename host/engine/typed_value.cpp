// The typed-value grammar, through the value notation every deliverable carries.
#include "host/engine/typed_value.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "common/notation/notation.h"
#include "host/engine/engine.h"

namespace quadfx {

namespace {

// The quantity of a unit and the notation that prints in it.
struct UnitKind {
    const char *unit;  // as the catalogue writes it (UTF-8)
    NotationKind kind;
    uint8_t notation;
};
constexpr UnitKind UnitKinds[] = {
    {"ms", Duration, 3},
    {"s", Duration, 2},
    {"dB", Level, 5},
    {"%", Proportion, 1},
    {"\xC2\xB0", Angle, 3},
    {"Hz", Frequency, 0},
};

const UnitKind *KindOf(const std::string &unit) {
    for (const UnitKind &k : UnitKinds)
        if (unit == k.unit) return &k;
    return nullptr;
}

std::string Trim(const std::string &s) {
    const size_t from = s.find_first_not_of(" \t");
    if (from == std::string::npos) return "";
    return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

bool SameAscii(const std::string &a, const std::string &b) { return LowerAscii(a) == LowerAscii(b); }

// Length of the decimal number text starts with: [+-] digits [. digits]
// [e [+-] digits], at least one digit before the exponent; 0 for none.
size_t DecimalLength(const std::string &text) {
    auto digits = [&](size_t at) {
        size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        return end;
    };
    size_t at = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    size_t end = digits(at);
    bool any = end > at;
    if (end < text.size() && text[end] == '.') {
        const size_t fraction = digits(end + 1);
        any = any || fraction > end + 1;
        end = fraction;
    }
    if (!any) return 0;
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        size_t e = end + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
        const size_t exponent = digits(e);
        if (exponent > e) end = exponent;
    }
    return end;
}

// A decimal number and the blank-trimmed rest after it.
bool ReadDecimal(const std::string &text, double &value, std::string &rest) {
    const size_t length = DecimalLength(text);
    if (length == 0) return false;
    value = std::strtod(text.substr(0, length).c_str(), nullptr);
    if (!std::isfinite(value)) return false;
    rest = Trim(text.substr(length));
    return true;
}

// UTF-8 to the notation's Windows-1252: only the degree sign is not ASCII.
bool ToNotationBytes(const std::string &text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) out.push_back(static_cast<char>(c));
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB0)
            out.push_back('\xB0'), ++i;
        else return false;
    }
    return true;
}

TypedValue InRange(const ValueGrammar &g, double value) {
    if (g.integer) value = std::round(value);
    const auto f = static_cast<float>(value);
    if (!(f >= g.minimum && f <= g.maximum)) return {TypedOutcome::OutOfRange, value};
    return {TypedOutcome::Read, f};
}

constexpr TypedValue Meaningless{TypedOutcome::Meaningless, 0};

}  // namespace

TypedValue ReadTypedValue(const ValueGrammar &g, const std::string &typed) {
    const std::string text = Trim(typed);
    if (text.empty()) return Meaningless;
    if (g.choice) {
        for (size_t i = 0; i < g.entries.size(); ++i)
            if (SameAscii(text, g.entries[i])) return {TypedOutcome::Read, static_cast<double>(i)};
    }
    // Hex, which the notation's own reader would take, is no decimal number.
    for (size_t i = 1; i < text.size(); ++i)
        if ((text[i] == 'x' || text[i] == 'X') && std::isdigit(static_cast<unsigned char>(text[i - 1])))
            return Meaningless;
    double value = 0;
    std::string rest;
    if (!ReadDecimal(text, value, rest)) return Meaningless;
    // In the setting's own unit, or a choice's index.
    if (rest.empty() || (!g.choice && !g.unit.empty() && SameAscii(rest, g.unit))) {
        if (g.choice && value != std::round(value)) return Meaningless;
        return InRange(g, value);
    }
    // In another unit of its quantity.
    const UnitKind *kind = g.choice ? nullptr : KindOf(g.unit);
    std::string buffer;
    if (!kind || !ToNotationBytes(text, buffer)) return Meaningless;
    const UnitClass unitClass = ClassifyUnit(buffer.c_str(), kind->kind);
    // Class 0 of a kind whose bare numbers are its base quantity is also
    // what an unknown suffix gets: no unit the kind knows.
    if (unitClass == NoUnit) return Meaningless;
    if (unitClass == 0 && kind->kind != Duration && kind->kind != Frequency) return Meaningless;
    char out[NotationOutputBytes] = {};
    ConvertNotation(out, buffer.data(), kind->kind, kind->notation | SuppressSuffix);
    std::string printed;
    if (!ReadDecimal(Trim(out), value, printed) || !printed.empty()) return Meaningless;
    return InRange(g, value);
}

}  // namespace quadfx
