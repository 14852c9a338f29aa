// What a plug-in shows of a deliverable: its controls as the descriptor and
// the catalogue give them.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

#include "host/catalogue/catalogue.h"
#include "plugins/core/core.h"

namespace quadfx::plugin {

bool MovesOverSpan(const std::string &name) {
    const OperatorRow *row = FindOperatorRow(name);
    return row && row->moving;
}

PluginKind KindOfOperator(const std::string &name) {
    if (name == "quadverb") return PluginKind::Reverb;
    if (name == "quadechomid" || name == "quadechotwin") return PluginKind::Delay;
    if (name == "quadrebalance" || name == "quadspread") return PluginKind::Mixer;
    return PluginKind::Spatial;
}

namespace {

// "Towards left" -> "towards_left"; a leading digit gets a "c".
std::string SymbolOf(const std::string &label) {
    std::string symbol;
    for (unsigned char c : label) {
        // The unsigned char matters: isalnum and tolower are undefined for negative values.
        if (std::isalnum(c)) symbol.push_back(static_cast<char>(std::tolower(c)));
        else if (!symbol.empty() && symbol.back() != '_') symbol.push_back('_');
    }
    while (!symbol.empty() && symbol.back() == '_') symbol.pop_back();
    // "3D pan" has become "3d_pan" here and ends as "c3d_pan"; a label with no usable character
    // gives just "c".
    if (symbol.empty() || std::isdigit(static_cast<unsigned char>(symbol[0]))) symbol = "c" + symbol;
    return symbol;
}

}  // namespace

namespace {

// The deliverables this module loaded. The libraries stay mapped when the
// module is unloaded (a library unloaded under a thread it left running
// would crash the host), and so do the records of their gadgets: a later
// load of the module reads its defaults from them. So when the module goes,
// the defaults are written back, and the next load finds them as they were.
struct Loaded {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<Operator>> byPath;
    ~Loaded() {
        for (auto &[path, op] : byPath) {
            try {
                WriteGadgets(*op, DefaultValues(*op));
            } catch (const std::exception &) {
            }
        }
    }
};

Loaded &TheLoaded() {
    static Loaded loaded;
    return loaded;
}

}  // namespace

const Operator *SharedOperator(const std::string &path, std::string *why) {
    Loaded &loaded = TheLoaded();
    std::lock_guard<std::mutex> hold(loaded.lock);
    auto &slot = loaded.byPath[path];
    if (!slot) {
        try {
            slot = LoadOperator(path, "");
        } catch (const std::exception &e) {
            if (why) *why = e.what();
            loaded.byPath.erase(path);
            return nullptr;
        }
    }
    return slot.get();
}

double ScaleOf(const ControlDescription &c, double value) {
    return c.logarithmic ? std::log10(value) : value;
}

double ValueAtScale(const ControlDescription &c, double scaled) {
    return c.logarithmic ? static_cast<float>(std::pow(10.0, scaled)) : scaled;
}

PluginDescription DescribePlugin(const Operator &op) {
    PluginDescription about;
    about.name = op.name;
    const char *purpose = OperatorPurpose(op.name.c_str());
    about.purpose = purpose ? purpose : "";
    about.version = ShortVersion(op.version);
    about.moving = MovesOverSpan(op.name);
    about.kind = KindOfOperator(op.name);
    for (size_t i = 0; i < op.gadgets.size(); ++i) {
        const Gadget &g = op.gadgets[i];
        ControlDescription c;
        c.kind = g.kind == GadgetChoice ? ControlKind::Choice : ControlKind::Slider;
        c.label = CatalogueOrId(g.labelId);
        c.symbol = SymbolOf(c.label);
        c.unit = g.unitId ? CatalogueOrId(g.unitId) : "";
        c.minimum = static_cast<float>(g.minimum);
        c.maximum = static_cast<float>(g.maximum);
        c.defaultValue = static_cast<float>(g.defaultValue);
        for (uint32_t id : g.entryIds) c.entries.push_back(CatalogueOrId(id));
        c.gadget = static_cast<int>(i);
        // Two gadgets with one label would give one symbol twice.
        for (const ControlDescription &other : about.controls)
            if (other.symbol == c.symbol) c.symbol += "_" + std::to_string(g.slot);
        about.controls.push_back(std::move(c));
    }
    if (about.moving) {
        ControlDescription span;
        span.kind = ControlKind::Span;
        span.symbol = "span";
        span.label = "Span";
        span.unit = "s";
        span.minimum = MinSpanSeconds;
        span.maximum = MaxSpanSeconds;
        span.defaultValue = DefaultSpanSeconds;
        span.integer = false;
        span.logarithmic = true;  // 3 s and 30 min both within reach of a slider
        about.controls.push_back(std::move(span));
    }
    return about;
}

}  // namespace quadfx::plugin
