// Value texts through the value notation every deliverable carries.
#include "plugins/core/value_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/notation/notation.h"

namespace quadfx::plugin {

namespace {

// The quantity of a control's unit and the notation that prints in it.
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

// The fewest decimals that read back as value ("1000", "0.25"); in
// scientific form only where no decimals do.
// Controls hold floats (the core's): a text need only give back the float.
std::string Number(double value) {
    char text[64];
    const auto same = static_cast<float>(value);
    for (int decimals = 0; decimals <= 17; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        if (static_cast<float>(std::strtod(text, nullptr)) == same) return std::string(text) == "-0" ? "0" : text;
    }
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A whole number with nothing after it but the rest.
bool ReadNumber(const std::string &text, double &value, std::string &rest) {
    const char *begin = text.c_str();
    char *end = nullptr;
    value = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(value)) return false;
    rest = Trim(end);
    return true;
}

// UTF-8 to the notation's Windows-1252: only the degree sign is not ASCII.
std::optional<std::string> ToNotationBytes(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) out.push_back(static_cast<char>(c));
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB0)
            out.push_back('\xB0'), ++i;
        else return std::nullopt;
    }
    return out;
}

// The control's float, within its range.
std::optional<double> InRange(const ControlDescription &c, double value) {
    if (c.integer) value = std::round(value);
    const auto f = static_cast<float>(value);
    if (!(f >= c.minimum && f <= c.maximum)) return std::nullopt;
    return f;
}

}  // namespace

std::string ValueText(const ControlDescription &c, double value) {
    if (c.kind == ControlKind::Choice) {
        const long index = std::lround(value);
        if (index >= 0 && static_cast<size_t>(index) < c.entries.size()) return c.entries[index];
        return Number(value);
    }
    const std::string number = Number(c.integer ? std::round(value) : value);
    return c.unit.empty() ? number : number + " " + c.unit;
}

std::optional<double> ValueOfText(const ControlDescription &c, const std::string &typed) {
    const std::string text = Trim(typed);
    if (text.empty()) return std::nullopt;
    if (c.kind == ControlKind::Choice) {
        for (size_t i = 0; i < c.entries.size(); ++i)
            if (SameAscii(text, c.entries[i])) return static_cast<double>(i);
    }
    double value = 0;
    std::string rest;
    if (!ReadNumber(text, value, rest)) return std::nullopt;
    // In the control's own unit.
    if (rest.empty() || (!c.unit.empty() && SameAscii(rest, c.unit))) {
        if (c.kind == ControlKind::Choice && value != std::round(value)) return std::nullopt;
        return InRange(c, value);
    }
    // In another unit of its quantity.
    const UnitKind *kind = KindOf(c.unit);
    const auto bytes = ToNotationBytes(text);
    if (!kind || !bytes) return std::nullopt;
    std::string buffer = *bytes;
    const UnitClass unitClass = ClassifyUnit(buffer.c_str(), kind->kind);
    // Class 0 of a kind whose bare numbers are its base quantity is also
    // what an unknown suffix gets: no unit the kind knows.
    if (unitClass == NoUnit) return std::nullopt;
    if (unitClass == 0 && kind->kind != Duration && kind->kind != Frequency) return std::nullopt;
    char out[NotationOutputBytes] = {};
    ConvertNotation(out, buffer.data(), kind->kind, kind->notation | SuppressSuffix);
    std::string printed;
    if (!ReadNumber(out, value, printed) || !printed.empty()) return std::nullopt;
    return InRange(c, value);
}

int FindControl(const PluginDescription &about, const std::string &name) {
    for (size_t i = 0; i < about.controls.size(); ++i)
        if (SameAscii(name, about.controls[i].label) || name == about.controls[i].symbol) return static_cast<int>(i);
    char *end = nullptr;
    const long number = std::strtol(name.c_str(), &end, 10);
    if (!name.empty() && *end == '\0' && number >= 1 && static_cast<size_t>(number) <= about.controls.size())
        return static_cast<int>(number - 1);
    return -1;
}

std::string SaveControls(const PluginDescription &about, const std::vector<double> &values) {
    std::string text;
    for (size_t i = 0; i < about.controls.size() && i < values.size(); ++i) {
        char value[40];
        std::snprintf(value, sizeof value, "%.17g", values[i]);
        text += about.controls[i].symbol + "=" + value + "\n";
    }
    return text;
}

bool LoadControls(const PluginDescription &about, const std::string &text, std::vector<double> &values) {
    if (text.find('\0') != std::string::npos) return false;
    values.resize(about.controls.size());
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const int index = FindControl(about, line.substr(0, eq));
        char *stop = nullptr;
        const double value = std::strtod(line.c_str() + eq + 1, &stop);
        if (index < 0 || stop == line.c_str() + eq + 1 || !std::isfinite(value)) continue;
        const ControlDescription &c = about.controls[index];
        values[index] = std::clamp<double>(value, c.minimum, c.maximum);
    }
    return true;
}

}  // namespace quadfx::plugin
