// Typed values: the one grammar by which a setting's value is read from a
// text, for `quadfx process --set`, `quadfx live --set` and the plug-ins'
// typed values (CLAP, VST3). After blanks at either end a text is
// - a decimal number (a sign, digits, a point, an exponent; no hex, no
//   "inf" or "nan"), alone or followed by the setting's own unit: "-6", "-6 dB";
// - a decimal number in another unit of the setting's quantity, read through
//   the value notation every deliverable carries: "0.2 s" for a delay in ms,
//   "50 %" for a level in dB, "1.5708 rad" for an angle in degrees;
// - for a choice, an entry's name (ASCII case-insensitive) or its index.
// Values are held as floats (as the plug-ins' controls are); whole-number
// settings round half away from zero; a value outside the range is refused.
#ifndef QUADFX_HOST_ENGINE_TYPED_VALUE_H
#define QUADFX_HOST_ENGINE_TYPED_VALUE_H

#include <string>
#include <vector>

namespace quadfx {

// What a setting accepts.
struct ValueGrammar {
    bool choice = false;               // entries by name or index
    std::vector<std::string> entries;  // a choice's entry texts (UTF-8), by index
    std::string unit;                  // the unit text (UTF-8: "ms", "dB", "%", "°", "s"); "" for none
    float minimum = 0;                 // smallest value taken
    float maximum = 0;                 // largest value taken
    bool integer = true;               // whole numbers only
};

enum class TypedOutcome {
    Read,        // value holds the setting's value
    Meaningless, // no value of this setting (a word, hex, a unit of another quantity)
    OutOfRange,  // a value, outside the range
};

struct TypedValue {
    TypedOutcome outcome = TypedOutcome::Meaningless;
    double value = 0;  // Read: the value, a float; OutOfRange: the value read
};

TypedValue ReadTypedValue(const ValueGrammar &grammar, const std::string &text);

}  // namespace quadfx

#endif
