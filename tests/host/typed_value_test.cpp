// The typed-value grammar that `quadfx process --set`, `quadfx live --set`
// and the plug-ins' typed texts share: one table of texts for a delay in ms,
// a level in dB and a choice, what each reads as or why it is refused.
#include <gtest/gtest.h>

#include "host/engine/typed_value.h"

namespace {

using quadfx::TypedOutcome;
using quadfx::ValueGrammar;

ValueGrammar Delay() {
    ValueGrammar g;
    g.unit = "ms";
    g.minimum = 5;
    g.maximum = 1000;
    return g;
}

ValueGrammar Level() {
    ValueGrammar g;
    g.unit = "dB";
    g.minimum = -40;
    g.maximum = 20;
    return g;
}

ValueGrammar Room() {
    ValueGrammar g;
    g.choice = true;
    g.entries = {"Cathedral", "Concert hall", "Tiled room"};
    g.maximum = 2;
    return g;
}

struct Case {
    ValueGrammar (*grammar)();
    const char *text;
    TypedOutcome outcome;
    double value;  // Read only
};

const Case kCases[] = {
    {Delay, "200", TypedOutcome::Read, 200},
    {Delay, "  200 ms ", TypedOutcome::Read, 200},
    {Delay, "200MS", TypedOutcome::Read, 200},
    {Delay, "0.2 s", TypedOutcome::Read, 200},
    {Delay, "+12.5", TypedOutcome::Read, 13},   // whole numbers round half away from zero
    {Delay, ".5e3", TypedOutcome::Read, 500},
    {Delay, "2 s", TypedOutcome::OutOfRange, 0},
    {Delay, "1001", TypedOutcome::OutOfRange, 0},
    {Delay, "0x10", TypedOutcome::Meaningless, 0},  // hex, which strtod would take
    {Delay, "0x10 s", TypedOutcome::Meaningless, 0},
    {Delay, "inf", TypedOutcome::Meaningless, 0},
    {Delay, "nan ms", TypedOutcome::Meaningless, 0},
    {Delay, "-6 dB", TypedOutcome::Meaningless, 0},  // another quantity
    {Delay, "200 parsecs", TypedOutcome::Meaningless, 0},
    {Delay, "", TypedOutcome::Meaningless, 0},
    {Level, "-6", TypedOutcome::Read, -6},
    {Level, "-6 dB", TypedOutcome::Read, -6},
    {Level, "0x1p3", TypedOutcome::Meaningless, 0},
    {Room, "tiled ROOM", TypedOutcome::Read, 2},
    {Room, "1", TypedOutcome::Read, 1},
    {Room, "1.5", TypedOutcome::Meaningless, 0},
    {Room, "0x1", TypedOutcome::Meaningless, 0},
    {Room, "3", TypedOutcome::OutOfRange, 0},
    {Room, "Attic", TypedOutcome::Meaningless, 0},
};

TEST(TypedValue, OneGrammarReadsOrRefusesEachText) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.text);
        const auto typed = quadfx::ReadTypedValue(c.grammar(), c.text);
        EXPECT_EQ(typed.outcome, c.outcome);
        if (c.outcome == TypedOutcome::Read) {
            EXPECT_EQ(typed.value, c.value);
        }
    }
}

}  // namespace
