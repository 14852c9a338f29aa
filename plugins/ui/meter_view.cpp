/*
 * Builds one window model per monitor kind and per encoder kind from the plug-ins' own
 * descriptions, and hands out references to them. Both tables are filled through MeterModel, which
 * keeps the values as long as the controls and the levels as long as the meter names. The models
 * are const and shared by all callers, so an owner with live levels needs a copy.
 */
#include "plugins/ui/meter_view.h"

#include <cctype>

namespace quadfx::ui {

namespace {

ViewModel MeterModel(ViewKind kind, const std::string &title, const plugin::PluginDescription &about,
                     std::vector<std::string> meterNames) {
    ViewModel m;
    m.kind = kind;
    // The window's title band puts "quadfx " before it.
    m.title = title.rfind("quadfx ", 0) == 0 ? title.substr(7) : title;
    m.controls = about.controls;
    for (const auto &c : m.controls) m.values.push_back(c.defaultValue);
    m.meterNames = std::move(meterNames);
    m.meterDb.assign(m.meterNames.size(), -200);
    return m;
}

}  // namespace

const ViewModel &MonitorView(plugin::MonitorKind kind) {
    // The lambda runs at the first call; C++ makes other threads wait for it, and the reference
    // stays good until static objects are destroyed.
    static const std::array<ViewModel, plugin::MonitorKinds> models = [] {
        std::array<ViewModel, plugin::MonitorKinds> all;
        for (unsigned k = 0; k < plugin::MonitorKinds; ++k) {
            const auto monitor = static_cast<plugin::MonitorKind>(k);
            const plugin::MonitorDescription &d = plugin::DescriptionOf(monitor);
            // Four outputs are drawn as feeds, any other number as ears.
            all[k] = MeterModel(d.outputs == 4 ? ViewKind::Feeds : ViewKind::Ears, d.title, plugin::AboutOf(monitor),
                                std::vector<std::string>(d.outputNames, d.outputNames + d.outputs));
        }
        return all;
    }();
    return models[static_cast<int>(kind)];
}

const ViewModel &EncoderView(plugin::EncoderKind kind) {
    static const std::array<ViewModel, plugin::EncoderKinds> models = [] {
        std::array<ViewModel, plugin::EncoderKinds> all;
        for (unsigned k = 0; k < plugin::EncoderKinds; ++k) {
            const auto encoder = static_cast<plugin::EncoderKind>(k);
            const plugin::EncoderDescription &d = plugin::DescriptionOf(encoder);
            // Short names, eight bars side by side: "in_lfe" as LFE.
            std::vector<std::string> names;
            for (unsigned c = 0; c < d.inputs; ++c) {
                // Drops the three characters of "in_"; a symbol shorter than that would make
                // substr throw.
                std::string name = std::string(d.inputSymbols[c]).substr(3);
                for (char &ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                names.push_back(name);
            }
            // The outputs come after the inputs, so levels must be handed over in that order.
            names.insert(names.end(), {"Lt", "Rt"});
            all[k] = MeterModel(ViewKind::Encoder, d.title, plugin::AboutOf(encoder), std::move(names));
        }
        return all;
    }();
    return models[static_cast<int>(kind)];
}

}  // namespace quadfx::ui
