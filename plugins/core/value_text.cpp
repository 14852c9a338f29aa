// Value texts through the value notation every deliverable carries.
#include "plugins/core/value_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quadfx::plugin {

namespace {

bool SameAscii(const std::string &a, const std::string &b) { return LowerAscii(a) == LowerAscii(b); }

// The fewest decimals that read back as value ("1000", "0.25"); in
// scientific form only where no decimals do.
// Controls hold floats (the core's): a text need only give back the float.
std::string Number(double value) {
    char text[64];
    const auto same = static_cast<float>(value);
    // Tries 0, 1, 2... decimals and stops at the first text that reads back as the same float. A
    // float 0.1 held as the double 0.10000000149 fails with "0" and passes with "0.1". Negative
    // zero passes at once as "-0", hence the special case.
    for (int decimals = 0; decimals <= 17; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        if (static_cast<float>(std::strtod(text, nullptr)) == same) return std::string(text) == "-0" ? "0" : text;
    }
    // Reached by values too small for 17 decimals, such as 1e-20, and by NaN, which equals
    // nothing, itself included.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

std::string ValueText(const ControlDescription &c, double value) {
    if (c.kind == ControlKind::Choice) {
        // Rounds to the nearest entry, so 1.4 shows entry 1; an index outside the entries falls
        // back to the plain number.
        const long index = std::lround(value);
        if (index >= 0 && static_cast<size_t>(index) < c.entries.size()) return c.entries[index];
        return Number(value);
    }
    const std::string number = Number(c.integer ? std::round(value) : value);
    return c.unit.empty() ? number : number + " " + c.unit;
}

ValueGrammar GrammarOf(const ControlDescription &c) {
    ValueGrammar g;
    g.choice = c.kind == ControlKind::Choice;
    g.entries = c.entries;
    g.unit = c.unit;
    g.minimum = c.minimum;
    g.maximum = c.maximum;
    g.integer = c.integer;
    return g;
}

std::optional<double> ValueOfText(const ControlDescription &c, const std::string &text) {
    const TypedValue typed = ReadTypedValue(GrammarOf(c), text);
    if (typed.outcome != TypedOutcome::Read) return std::nullopt;
    return typed.value;
}

// Labels match in either case, symbols exactly. Names win over positions, which count from 1: "2"
// gives index 1. Returns -1 when nothing matches.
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
        // 17 significant digits give back the exact double, where Number would keep only the
        // float.
        std::snprintf(value, sizeof value, "%.17g", values[i]);
        text += about.controls[i].symbol + "=" + value + "\n";
    }
    return text;
}

bool LoadControls(const PluginDescription &about, const std::string &text, std::vector<double> &values) {
    // Refused before values is touched.
    if (text.find('\0') != std::string::npos) return false;
    // Existing values stay unless a line names their control; slots added here start at 0.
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
        // A bad line is skipped without failing the load: an unknown name, no number after the
        // "=", or NaN or infinity. If a control is named twice, the later valid line wins.
        if (index < 0 || stop == line.c_str() + eq + 1 || !std::isfinite(value)) continue;
        const ControlDescription &c = about.controls[index];
        values[index] = std::clamp<double>(value, c.minimum, c.maximum);
    }
    return true;
}

}  // namespace quadfx::plugin
