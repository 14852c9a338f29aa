// Value texts: how a plug-in prints a control's value and reads a typed one,
// for standards that ask the plug-in (CLAP, VST3) and for `quadfx live`.
//
// A value prints in the unit `quadfx info` shows ("-6 dB", "143 ms",
// "90 °", "10 s"), a choice by its entry's name. A typed text is read by the
// grammar `quadfx process --set` reads (host/engine/typed_value.h): a decimal
// number in the control's own unit or another of its quantity, or a choice's
// entry name or index; anything else, or a value outside the range, is
// refused.
#ifndef QUADFX_PLUGINS_CORE_VALUE_TEXT_H
#define QUADFX_PLUGINS_CORE_VALUE_TEXT_H

#include <optional>
#include <string>
#include <vector>

#include "host/engine/typed_value.h"
#include "plugins/core/core.h"

namespace quadfx::plugin {

// The text of value (UTF-8): the fewest decimals that read back as the
// same float (controls hold floats, as the core does).
std::string ValueText(const ControlDescription &control, double value);

// What a control accepts, for the typed-value grammar.
ValueGrammar GrammarOf(const ControlDescription &control);

// The value of a typed text (UTF-8), none when it means nothing for the
// control or lies outside its range. Whole-number controls are rounded.
std::optional<double> ValueOfText(const ControlDescription &control, const std::string &text);

// The control a name means: its label (ASCII case-insensitive), its symbol,
// or its number counted from 1; -1 for none.
int FindControl(const PluginDescription &about, const std::string &name);

// A plug-in's saved state: one "symbol=value" line per control.
std::string SaveControls(const PluginDescription &about, const std::vector<double> &values);
// Reads such a state into values (one per control, clamped to the ranges).
// Controls it does not name keep their values; lines it does not know (from
// another version) are passed over. False for a text that is no state.
bool LoadControls(const PluginDescription &about, const std::string &text, std::vector<double> &values);

}  // namespace quadfx::plugin

#endif
