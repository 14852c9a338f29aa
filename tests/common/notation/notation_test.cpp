// Unit classification and conversion of setting texts, every kind.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/notation/notation.h"

namespace {

// Kinds 0 to 7 are the real ones; from 8 on, classifying gives NoUnit and converting leaves the
// output text in place. The loops below also use this to turn a counter into a valid kind.
constexpr NotationKind KindAbove(unsigned k) { return static_cast<NotationKind>(k); }

// The output buffer sits in front of guard bytes that must stay untouched;
// before each call it holds "  kept" and filler, which a notation without
// output keeps (left-trimmed).
constexpr size_t GuardBytes = 36;
// Differs from the '#' filler, from a blank and from the terminator, so a single stray byte of
// these kinds behind the buffer is noticed.
constexpr char Guard = '\x5A';

// The input is returned as well because the converter writes into it: a text with several fields
// is cut at its first colon, so "1:30 m:s" is left as "1".
struct Conversion {
    std::string out;        // the converter's text
    std::string textAfter;  // the input text afterwards
};

// Converts a heap copy of exactly the text's size, so a sanitizer build
// catches any read before or after it.
Conversion Convert(NotationKind kind, uint8_t notation, const std::string &text) {
    // The extra byte is the terminator. The copy must be writable, since the converter may cut the
    // text in place, and the table's string literals must not be modified.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    char area[NotationOutputBytes + GuardBytes];
    // The filler holds no zero byte. If the converter overwrites the terminator of "  kept" with a
    // longer text and adds none of its own, the memchr below finds nothing in the buffer.
    std::memset(area, '#', NotationOutputBytes);
    std::memcpy(area, "  kept", 7);
    std::memset(area + NotationOutputBytes, Guard, GuardBytes);
    ConvertNotation(area, copy.get(), kind, notation);
    // Checked on each conversion, so the tests that go through Convert test the bounds without
    // further code.
    for (size_t i = NotationOutputBytes; i < sizeof area; ++i)
        EXPECT_EQ(area[i], Guard) << "written past the output buffer at " << i;
    EXPECT_NE(std::memchr(area, '\0', NotationOutputBytes), nullptr) << "no terminator in the buffer";
    // EXPECT_NE does not stop the function. After a missing terminator this keeps the construction
    // of the result string from running on into the guard bytes.
    area[NotationOutputBytes - 1] = '\0';
    // Both strings are built as copies before area and the heap copy go out of scope, so the
    // result owns its texts.
    return {area, copy.get()};
}

// A class number has a meaning only together with its kind: 5 is decibels for Level, semitones for
// PitchRatio and "m:s" for Duration.
struct ClassCase {
    NotationKind kind;
    const char *text;
    UnitClass expected;
};

// The unit is what follows the last digit or blank, in either letter case, so the trailing blank
// of "-6 db " leaves it empty. For Level and PitchRatio a sign turns a percentage into a
// difference from unity, but only as the very first character: "+50 %" is 3, " +50 %" is 1. The
// letters a and r override the sign, as in "-50 a%%" (2) and "50 r%" (3). A text without a known
// unit gives 0 for most kinds, but NoUnit for Frequency and Duration.
const ClassCase ClassCases[] = {
    {Level, "-6 db", 5}, {Level, "-6DB", 5}, {Level, "6 Db", 5}, {Level, "-6 db ", 0},
    {Level, "50 %", 1}, {Level, "+50 %", 3}, {Level, "-50 %", 3}, {Level, " +50 %", 1},
    {Level, "50 %%", 2}, {Level, "-50 %%", 4}, {Level, "50 a%", 1}, {Level, "-50 a%%", 2},
    {Level, "50 r%", 3}, {Level, "5 r%%", 4}, {Level, "16384 lv", 6}, {Level, "0.5", 0},
    {Level, "0.5 x", 0}, {Level, "6 dbx", 0}, {Level, "inf db", 5},
    // Texts without a digit or blank before the unit: the whole text is the unit.
    {Level, "", 0}, {Level, "db", 5}, {Level, "inf", 0}, {Level, "   ", 0},
    {PitchRatio, "12 st", 5}, {PitchRatio, "100 CT", 6}, {PitchRatio, "7:50 st:ct", 7},
    {PitchRatio, "+50 %", 3}, {PitchRatio, "50 %", 1}, {PitchRatio, "-5 %%", 4},
    {PitchRatio, "3/2", 0}, {PitchRatio, "2 db", 0},
    {Frequency, "440 hz", 0}, {Frequency, "440HZ", 0}, {Frequency, "A-4", 1}, {Frequency, "a#3", 1},
    {Frequency, " C-2", 1}, {Frequency, "X-4", 1}, {Frequency, "440", NoUnit},
    {Frequency, "12 s", NoUnit}, {Frequency, "hz", 0}, {Frequency, "", NoUnit},
    {Frequency, "   ", NoUnit}, {Frequency, "A", NoUnit},
    {PeriodFraction, "4 rpts", 3}, {PeriodFraction, "25 %", 1}, {PeriodFraction, "+25 %", 1},
    {PeriodFraction, "25 %%", 2}, {PeriodFraction, "1/8", 0}, {PeriodFraction, "0.125", 0},
    {Duration, "250 ms", 3}, {Duration, "1:30 m:s", 5}, {Duration, "2 h", 0}, {Duration, "3 pf", 11},
    {Duration, "90", NoUnit}, {Duration, "1:30", NoUnit}, {Duration, "250 ms ", NoUnit},
    {Duration, "ms", 3}, {Duration, "", NoUnit},
    {Proportion, "50 %", 1}, {Proportion, "-50 %", 1}, {Proportion, "250 %%", 2},
    {Proportion, "1/3", 0}, {Proportion, "5 db", 0},
    {PlainNumber, "-5", 1}, {PlainNumber, "+5", 1}, {PlainNumber, "5", 0}, {PlainNumber, "-5 x", 0},
    {PlainNumber, "-5 ", 0}, {PlainNumber, " -5", 0},
    {Angle, "45\xB0", 3}, {Angle, "45 \xB0", 3}, {Angle, "30:15 \xB0:'", 7}, {Angle, "1.5 rad", 9},
    {Angle, "1.5 RAD", 9}, {Angle, "45 deg", 0}, {Angle, "25 %", 1}, {Angle, "25 %%", 2},
    {Angle, "5 '", 4}, {Angle, "5 \"", 5}, {Angle, "30:36 ':\"", 6}, {Angle, "1:30:36 \xB0:':\"", 8},
    {Angle, "100 grd", 10},
    {KindAbove(8), "-6 db", NoUnit}, {KindAbove(9), "440 hz", NoUnit}, {KindAbove(255), "", NoUnit},
};

TEST(ClassifyUnit, NamesTheUnitOfEveryKind) {
    for (const ClassCase &c : ClassCases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " \"" << c.text << "\"");
        EXPECT_EQ(ClassifyUnit(c.text, c.kind), c.expected);
        // The level-only classifier is a separate entry point, so the Level rows are run through
        // both to keep their answers equal.
        if (c.kind == Level) {
            EXPECT_EQ(ClassifyLevelUnit(c.text), c.expected);
        }
    }
}

TEST(ClassifyUnit, KnowsEveryDurationUnitByItsClass) {
    // The position in this array is the expected class, from 0 for "h" to 22 for "h:m:s:mf", so a
    // new unit must go in at its class number. The last entry is in capitals to show that case
    // does not matter here either.
    const char *units[] = {"h",      "m",        "s",        "ms",       "s:ms",     "m:s",
                           "h:m",    "m:s:ms",   "h:m:s",    "h:m:s:ms", "sv",       "pf",
                           "nf",     "mf",       "s:pf",     "m:s:pf",   "h:m:s:pf", "s:nf",
                           "m:s:nf", "h:m:s:nf", "s:mf",     "m:s:mf",   "H:M:S:MF"};
    for (unsigned i = 0; i < sizeof units / sizeof units[0]; ++i) {
        const std::string text = std::string("1 ") + units[i];
        EXPECT_EQ(ClassifyUnit(text.c_str(), Duration), i) << text;
    }
}

// The notation selects the unit to print, numbered like the classes of the same kind.
// SuppressSuffix can be ORed onto it and drops the unit name: 5 prints "-6.0000 db" for a level of
// 0.5, 5 | SuppressSuffix prints "-6.0000".
struct ConvertCase {
    NotationKind kind;
    uint8_t notation;
    const char *text;
    const char *out;
    const char *textAfter;  // null: the text is unchanged
};

// A text is first read in its own unit, then printed in the requested one. Decibels become the
// square root of two to the v/3: -6 gives 2 to the -1, or 0.5. Level "lv" counts 32768ths and
// stops at 32767, so a factor of 1 prints "32767 lv". For durations a second holds 25 pf, 30 nf or
// 24 mf: "2:12 s:pf" is 2000 + 12 x 40 = 2480 ms. Clock fields cut fractions off: 250 ms is 7.5 nf
// and prints as 07. "kept" marks a notation that the kind does not print.
const ConvertCase ConvertCases[] = {
    // Level, to the factor.
    {Level, 0, "-6 db", "0.50000000", nullptr},
    {Level, 0, "-12.0000 dB", "0.25000000", nullptr},
    {Level, 0, "+0.0000 dB", "1.00000000", nullptr},
    {Level, 0, "3 db", "1.41421356", nullptr},
    {Level, 0, "inf db", "0.00000000", nullptr},
    {Level, 0, "INF db", "0.00000000", nullptr},
    {Level, 0, "50 %", "0.50000000", nullptr},
    {Level, 0, "+50 %", "1.50000000", nullptr},
    {Level, 0, "-50 %", "0.50000000", nullptr},
    {Level, 0, "5 r%%", "1.00500000", nullptr},
    {Level, 0, "250 a%%", "0.25000000", nullptr},
    {Level, 0, "1/4", "0.25000000", nullptr},
    {Level, 0, "3/0", "0.00000000", nullptr},
    {Level, 0, "0.5", "0.50000000", nullptr},
    {Level, 0, "0.5 x", "0.50000000", nullptr},
    {Level, 0, "16384 lv", "0.50000000", nullptr},
    {Level, 0, "32767 lv", "0.99996948", nullptr},
    {Level, 0, "db", "1.00000000", nullptr},
    // Level, from the factor.
    {Level, 1, "0.5", "50 %", nullptr},
    {Level, 2, "0.5", "500 %%", nullptr},
    {Level, 5, "0.5", "-6.0000 db", nullptr},
    {Level, 5 | SuppressSuffix, "0.5", "-6.0000", nullptr},
    {Level, SuppressSuffix, "0.5", "0.50000000", nullptr},
    {Level, 6, "0.25", "8192 lv", nullptr},
    {Level, 6, "1", "32767 lv", nullptr},
    {Level, 5, "0", "inf db", nullptr},
    {Level, 5, "-0.5", "-6.0000 db", nullptr},
    // Signed percentages print the difference from unity and read back as it.
    {Level, 3, "1.5", "+50 %", nullptr},
    {Level, 3, "0.5", "-50 %", nullptr},
    {Level, 4, "1.005", "+5 %%", nullptr},
    {Level, 0, "+5 %%", "1.00500000", nullptr},
    {Level, 7, "0.5", "kept", nullptr},
    {Level, 127, "0.5", "kept", nullptr},
    // Frequency.
    {Frequency, 0, "440 hz", "440.000000 hz", nullptr},
    {Frequency, 0, "0.2 Hz", "0.200000 hz", nullptr},
    {Frequency, 0, "12000 hz", "12000 hz", nullptr},
    {Frequency, 0, "A-4", "1760.000000 hz", nullptr},
    {Frequency, 0, "a#3", "932.327523 hz", nullptr},
    {Frequency, 0, "C-0", "65.406391 hz", nullptr},
    {Frequency, 0, "A-0", "110.000000 hz", nullptr},
    {Frequency, 0, "H-4", "1975.533205 hz", nullptr},
    {Frequency, 0, "b-4", "1975.533205 hz", nullptr},
    {Frequency, 0, " c#3", "554.365262 hz", nullptr},
    {Frequency, 0, "C-9", "33488 hz", nullptr},
    {Frequency, 0, "E#4", "1.000000 hz", nullptr},
    {Frequency, 0, "X-4", "1.000000 hz", nullptr},
    {Frequency, 0, "A-x", "1.000000 hz", nullptr},
    {Frequency, 0, "A-", "1.000000 hz", nullptr},
    {Frequency, 0, "440", "1.000000 hz", nullptr},
    {Frequency, 0, "1/4 hz", "1.000000 hz", nullptr},
    {Frequency, 1, "A-4", "1760.0000", nullptr},
    {Frequency, 1 | SuppressSuffix, "A-4", "1760.0000", nullptr},
    {Frequency, SuppressSuffix, "440 hz", "440.000000 ", nullptr},
    {Frequency, 2, "440 hz", "kept", nullptr},
    // PeriodFraction.
    {PeriodFraction, 0, "4 rpts", "0.25000000", nullptr},
    {PeriodFraction, 0, "3 rpts", "0.33333333", nullptr},
    {PeriodFraction, 0, "0.5 rpts", "2.00000000", nullptr},
    {PeriodFraction, 0, "25 %", "0.25000000", nullptr},
    {PeriodFraction, 0, "250 %%", "0.25000000", nullptr},
    {PeriodFraction, 0, "1/4", "0.25000000", nullptr},
    {PeriodFraction, 0, "1/8", "0.12500000", nullptr},
    {PeriodFraction, 3, "0.25", "4.0000 rpts", nullptr},
    {PeriodFraction, 1, "0.25", "25 %", nullptr},
    {PeriodFraction, 2, "0.25", "250 %%", nullptr},
    // Zero repetitions read as 0, and 0 prints as zero repetitions.
    {PeriodFraction, 0, "0 rpts", "0.00000000", nullptr},
    {PeriodFraction, 3, "0", "0.0000 rpts", nullptr},
    {PeriodFraction, 4, "0.25", "kept", nullptr},
    // Angle.
    {Angle, 9, "90\xB0", "1.5708 rad", nullptr},
    {Angle, 9, "45 \xB0", "0.7854 rad", nullptr},
    {Angle, 9, "-90\xB0", "-1.5708 rad", nullptr},
    {Angle, 9, "180\xB0", "3.1416 rad", nullptr},
    {Angle, 9, "0.5", "3.1416 rad", nullptr},
    {Angle, 9, "1.5 rad", "1.5000 rad", nullptr},
    {Angle, 9, "100 grd", "1.5708 rad", nullptr},
    {Angle, 9, "30:15 \xB0:'", "0.5280 rad", "30"},
    {Angle, 9, "30 \xB0:'", "0.5236 rad", "30 \xB0"},
    {Angle, 0, "90\xB0", "0.25000000", nullptr},
    {Angle, 0, "25 %", "0.25000000", nullptr},
    {Angle, 0, "250 %%", "0.25000000", nullptr},
    {Angle, 0, "5400 '", "0.25000000", nullptr},
    {Angle, 0, "324000 \"", "0.25000000", nullptr},
    {Angle, 0, "30:36 ':\"", "0.00141667", "30"},
    {Angle, 0, "1:30:36 \xB0:':\"", "0.00419444", "1"},
    {Angle, 0, "1/4", "0.25000000", nullptr},
    {Angle, 1, "0.25", "25 %", nullptr},
    {Angle, 2, "0.25", "250 %%", nullptr},
    {Angle, 3, "0.25", "90.0000 \xB0", nullptr},
    {Angle, 4, "0.25", "5400.0000 '", nullptr},
    {Angle, 5, "0.25", "324000.0000 \"", nullptr},
    {Angle, 6, "0.25", "kept", nullptr},
    {Angle, 10, "0.25", "kept", nullptr},
    // Duration, to milliseconds.
    {Duration, 3, "250 ms", "250.0000 ms", nullptr},
    {Duration, 3, "2 s", "2000.0000 ms", nullptr},
    {Duration, 3, "1.5 m", "90000.0000 ms", nullptr},
    {Duration, 3, "1 h", "3600000.0000 ms", nullptr},
    {Duration, 3, "1:500 s:ms", "1500.0000 ms", "1"},
    {Duration, 3, "1:30 m:s", "90000.0000 ms", "1"},
    {Duration, 3, "2:30 h:m", "9000000.0000 ms", "2"},
    {Duration, 3, "1:30:250 m:s:ms", "90250.0000 ms", "1"},
    {Duration, 3, "1:02:03 h:m:s", "3723000.0000 ms", "1"},
    {Duration, 3, "1:02:03:250 h:m:s:ms", "3723250.0000 ms", "1"},
    {Duration, 3, "5 m:s:ms", "300000.0000 ms", "5 m"},
    {Duration, 3, "1234 sv", "1234.0000 ms", nullptr},
    {Duration, 3, "10 pf", "400.0000 ms", nullptr},
    {Duration, 3, "3 nf", "100.0000 ms", nullptr},
    {Duration, 3, "24 mf", "1000.0000 ms", nullptr},
    {Duration, 3, "2:12 s:pf", "2480.0000 ms", "2"},
    {Duration, 3, "1:02:12 m:s:pf", "62480.0000 ms", "1"},
    {Duration, 3, "1:00:00:12 h:m:s:pf", "3600480.0000 ms", "1"},
    {Duration, 3, "2:15 s:nf", "2500.0000 ms", "2"},
    {Duration, 3, "1:02:15 m:s:nf", "62500.0000 ms", "1"},
    {Duration, 3, "1:00:00:15 h:m:s:nf", "3600500.0000 ms", "1"},
    {Duration, 3, "2:12 s:mf", "2500.0000 ms", "2"},
    {Duration, 3, "1:02:12 m:s:mf", "62500.0000 ms", "1"},
    {Duration, 3, "1:00:00:12 h:m:s:mf", "3600500.0000 ms", "1"},
    {Duration, 3, "90", "1.0000 ms", nullptr},
    {Duration, 3, "ms", "0.0000 ms", nullptr},
    {Duration, 3 | SuppressSuffix, "250 ms", "250.0000", nullptr},
    // Duration, from milliseconds.
    {Duration, 0, "3723250 ms", "1.0342 h", nullptr},
    {Duration, 1, "3723250 ms", "62.0542 m", nullptr},
    {Duration, 2, "3723250 ms", "3723.2500 s", nullptr},
    {Duration, 9, "3723250 ms", "01:02:03:250 h:m:s:ms", nullptr},
    {Duration, 16, "3723250 ms", "01:02:03:06 h:m:s:pf", nullptr},
    {Duration, 19, "3723250 ms", "01:02:03:07 h:m:s:nf", nullptr},
    {Duration, 22, "3723250 ms", "01:02:03:06 h:m:s:mf", nullptr},
    {Duration, 9, "90250 ms", "01:30:250 m:s:ms", nullptr},
    {Duration, 9, "59999.9 ms", "59:999 s:ms", nullptr},
    {Duration, 9, "250 ms", "250 ms", nullptr},
    {Duration, 9, "5 ms", "005 ms", nullptr},
    {Duration, 9, "0 ms", "000 ms", nullptr},
    {Duration, 9 | SuppressSuffix, "90250 ms", "01:30:250", nullptr},
    {Duration, 16, "250 ms", "06 pf", nullptr},
    {Duration, 19, "90250 ms", "01:30:07 m:s:nf", nullptr},
    {Duration, 22, "1250 ms", "01:06 s:mf", nullptr},
    {Duration, 11, "1000 ms", "25.0000 pf", nullptr},
    {Duration, 12, "1000 ms", "30.0000 nf", nullptr},
    {Duration, 13, "1000 ms", "24.0000 mf", nullptr},
    {Duration, 10, "1234.7 ms", "1234 sv", nullptr},
    {Duration, 10, "-1234.7 ms", "-1234 sv", nullptr},
    {Duration, 4, "1:30 m:s", "kept", "1"},
    {Duration, 5, "250 ms", "kept", nullptr},
    {Duration, 8, "250 ms", "kept", nullptr},
    {Duration, 14, "250 ms", "kept", nullptr},
    {Duration, 21, "250 ms", "kept", nullptr},
    {Duration, 23, "250 ms", "kept", nullptr},
    // PitchRatio.
    {PitchRatio, 0, "12 st", "2.00000000", nullptr},
    {PitchRatio, 0, "-12 st", "0.50000000", nullptr},
    {PitchRatio, 0, "7 st", "1.49830708", nullptr},
    {PitchRatio, 0, "100 ct", "1.05946309", nullptr},
    {PitchRatio, 0, "7:50 st:ct", "1.54221083", "7"},
    {PitchRatio, 0, "3/2", "1.50000000", nullptr},
    {PitchRatio, 0, "+50 %", "1.50000000", nullptr},
    {PitchRatio, 0, "50 %", "0.50000000", nullptr},
    {PitchRatio, 0, "-500 %%", "0.50000000", nullptr},
    {PitchRatio, 5, "2", "+12 st", nullptr},
    {PitchRatio, 6, "2", "+1200 ct", nullptr},
    {PitchRatio, 5, "0.5", "-12 st", nullptr},
    {PitchRatio, 6, "1.5", "+702 ct", nullptr},
    {PitchRatio, 1, "1.5", "150 %", nullptr},
    {PitchRatio, 2, "1.5", "1500 %%", nullptr},
    {PitchRatio, 3, "1.5", "+50 %", nullptr},
    {PitchRatio, 4, "0.5", "-500 %%", nullptr},
    // A ratio at or below 0 has no pitch: "-inf", which reads back as 0.
    {PitchRatio, 5, "0", "-inf st", nullptr},
    {PitchRatio, 6, "-2", "-inf ct", nullptr},
    {PitchRatio, 0, "-inf st", "0.00000000", nullptr},
    {PitchRatio, 7, "7:50 st:ct", "kept", "7"},
    // Proportion.
    {Proportion, 0, "50 %", "0.50000000", nullptr},
    {Proportion, 0, "-50 %", "-0.50000000", nullptr},
    {Proportion, 0, "1/3", "0.33333333", nullptr},
    {Proportion, 0, "250 %%", "0.25000000", nullptr},
    {Proportion, 1, "0.5", "50 %", nullptr},
    {Proportion, 2, "0.5", "500 %%", nullptr},
    {Proportion, 3, "0.5", "kept", nullptr},
    // PlainNumber; a signed number without unit is that number.
    {PlainNumber, 0, "5", "5.0000 ", nullptr},
    {PlainNumber, 0, "12.5 x", "12.5000", nullptr},
    {PlainNumber, 0, "-5 x", "-5.0000", nullptr},
    {PlainNumber, 0, "-5", "-5.0000", nullptr},
    {PlainNumber, 0, "+5", "5.0000 ", nullptr},
    {PlainNumber, 0, "1/2", "1.0000 ", nullptr},
    {PlainNumber, 1, "5", "kept", nullptr},
    // Kinds above the last print nothing.
    {KindAbove(8), 0, "0.5", "kept", nullptr},
    {KindAbove(200), 5, "-6 db", "kept", nullptr},
    {KindAbove(255), 0, "1:30 m:s", "kept", nullptr},
    // Numbers are read as atof reads them: "inf", "nan" and hexadecimal too.
    {Level, 0, "inf", "inf       ", nullptr},
    {Level, 0, "nan", "nan       ", nullptr},
    {Level, 0, "-inf db", "0.00000000", nullptr},
    {Level, 5, "inf", "+inf db", nullptr},
    {Frequency, 0, "0x10 hz", "16.000000 hz", nullptr},
};

// Note names are traced by octaves: "A-0" is 110 Hz and "A-4" four doublings higher, 1760 Hz.
// "7:50 st:ct" is 7.5 semitones, so its ratio is 2 to the 7.5/12, or 1.54221083.
TEST(ConvertNotation, WritesEveryKindInEveryNotation) {
    for (const ConvertCase &c : ConvertCases) {
        // The casts make the numbers readable: notation is a uint8_t, which a stream would print
        // as a character.
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " notation " << int(c.notation)
                                        << " \"" << c.text << "\"");
        const Conversion result = Convert(c.kind, c.notation, c.text);
        EXPECT_EQ(result.out, c.out);
        // A cut input is part of the tested behaviour. It happens even when nothing is printed:
        // Duration notation 4 leaves "kept" in the output, yet "1:30 m:s" has become "1". A caller
        // that needs the text again must keep its own copy.
        EXPECT_EQ(result.textAfter, c.textAfter ? c.textAfter : c.text);
    }
}

TEST(ConvertNotation, NullTextGivesTheEmptyText) {
    // For kinds 8 and 255 a real text leaves the output as it was, while a null text empties it,
    // so the null rule holds before the kind matters.
    for (unsigned kind : {0u, 2u, 4u, 7u, 8u, 255u}) {
        char out[NotationOutputBytes] = "kept";
        ConvertNotation(out, nullptr, KindAbove(kind), 0);
        EXPECT_STREQ(out, "") << "kind " << kind;
    }
    // ConvertLevel is called directly because it has its own entry point and must follow the same
    // null rule.
    char out[NotationOutputBytes] = "kept";
    ConvertLevel(out, nullptr);
    EXPECT_STREQ(out, "");
}

// The rows are used only for their texts; their notation and expected output are ignored. Rows
// meant for printing, such as "0.5" with notation 5, are therefore also read as factors here.
TEST(ConvertLevel, EqualsLevelNotationZero) {
    for (const ConvertCase &c : ConvertCases) {
        if (c.kind != Level) continue;
        // Each converter gets its own copy, because one that cut the text would otherwise change
        // the input of the other. The copies are compared afterwards to show the same effect on
        // the text.
        std::string viaLevel = c.text, viaNotation = c.text;
        char levelOut[NotationOutputBytes] = "  kept", notationOut[NotationOutputBytes] = "  kept";
        ConvertLevel(levelOut, viaLevel.data());
        ConvertNotation(notationOut, viaNotation.data(), Level, 0);
        EXPECT_STREQ(levelOut, notationOut) << c.text;
        EXPECT_EQ(viaLevel, viaNotation) << c.text;
    }
}

// Magnitudes far beyond the buffer: every kind, every notation byte; each
// call checks the guard bytes and the terminator.
TEST(ConvertNotation, NeverWritesPastTheBuffer) {
    // 1e300 alone prints as 301 digits before the point. "1e-300 rpts" gets as large through its
    // reciprocal, "1e308 h" overflows a double once turned into milliseconds, and the colon texts
    // reach the readers with several fields.
    const char *texts[] = {"1e300",          "-1e300",        "1e308 h",        "1e-300 rpts",
                           "1e300 db",       "-1e300 lv",     "1e300 hz",       "-1e300 ms",
                           "1e300:1e300 h:m","inf",           "-nan",           "1e300 ct",
                           "-1e300 %",       "1e300 \xB0",    "1e300:9:9:9 h:m:s:pf", "C-9"};
    // Kind 8 is the first unknown one, and the notations cover the whole byte, with and without
    // SuppressSuffix. The counters are unsigned because a uint8_t would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned kind = 0; kind <= 8; ++kind)
        for (unsigned notation = 0; notation <= 255; ++notation)
            for (const char *text : texts) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << " notation " << notation << " \"" << text << "\"");
                // The returned texts are dropped on purpose; what counts are the checks inside
                // Convert.
                Convert(KindAbove(kind), static_cast<uint8_t>(notation), text);
            }
}

// The number is cut at the buffer's end; the suffix goes in whole or not at all.
const ConvertCase BoundedCases[] = {
    {Level, 0, "1e30", "100000000000000001988462483", nullptr},
    {Duration, 3, "1e18 ms", "1000000000000000000.0000 ms", nullptr},
    {Duration, 3, "1e19 ms", "10000000000000000000.0000", nullptr},
    {Duration, 0, "-1e300 h", "-10000000000000000525047602", nullptr},
    // "sv" saturates at the 32-bit limits and takes NaN as 0.
    {Duration, 10, "1e300 ms", "2147483647 sv", nullptr},
    {Duration, 10, "-1e300 ms", "-2147483648 sv", nullptr},
    {Duration, 10, "nan ms", "0 sv", nullptr},
    // The 16-bit clock fields: negative and NaN durations are 0, 65536 hours
    // and more the last millisecond below.
    {Duration, 9, "-5 ms", "000 ms", nullptr},
    {Duration, 16, "nan ms", "00 pf", nullptr},
    {Duration, 9, "1e300 ms", "65535:59:59:999 h:m:s:ms", nullptr},
    {Duration, 22, "1e300 ms", "65535:59:59:23 h:m:s:mf", nullptr},
    {Duration, 9, "65535:59:59:999 h:m:s:ms", "65535:59:59:999 h:m:s:ms", "65535"},
};

TEST(ConvertNotation, BoundsHugeAndNonFiniteValues) {
    // The buffer takes 27 characters and the terminator. "1000000000000000000.0000" has 24, so "
    // ms" just fits; one digit more makes 28 with the suffix, which is then left out. The clock
    // forms stop at 65535:59:59:999, and in mf the last field stops at 23, as 999 ms are 23.976 of
    // them, cut to 23.
    for (const ConvertCase &c : BoundedCases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " notation " << int(c.notation)
                                        << " \"" << c.text << "\"");
        const Conversion result = Convert(c.kind, c.notation, c.text);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.textAfter, c.textAfter ? c.textAfter : c.text);
    }
}

// Positions are not counted in 8 bits: texts far beyond 255 bytes read whole.
TEST(ConvertNotation, ReadsTextsOfAnyLength) {
    // 70000 is also more than 16 bits can count, so a position held in a uint16_t would fail here
    // too.
    const std::string wide(70000, ' ');
    // The texts are std::string since they are built at run time. The 100000 ones exceed the range
    // of a double and read as infinity, hence "inf hz"; the 300 letters hold no number and read as
    // 0.
    const struct {
        NotationKind kind;
        uint8_t notation;
        std::string text;
        const char *out;
    } cases[] = {
        {Level, 0, wide + "-6 db", "0.50000000"},
        {Level, 0, "-6" + wide + "db", "0.50000000"},
        {Level, 0, "0.5" + wide + "x", "0.50000000"},
        {Duration, 3, "1:30" + wide + "m:s", "90000.0000 ms"},
        {Frequency, 0, std::string(100000, '1') + " hz", "inf hz"},
        {Angle, 0, std::string(300, 'x'), "0.00000000"},
    };
    for (const auto &c : cases) {
        // The trace gives the length instead of the text, which would flood the log with up to
        // 100003 characters.
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " length " << c.text.size());
        // Only the output is compared. The "m:s" text is cut at its colon as usual, which the
        // tables above already cover.
        EXPECT_EQ(Convert(c.kind, c.notation, c.text).out, c.out);
    }
}

TEST(AppendUnitSuffix, ReplacesTrailingBlanksByOneBlank) {
    // The suffix is added in place, so the array has the full NotationOutputBytes that
    // AppendUnitSuffix counts on, not just the size of the literal. The blank in "50 " must not
    // double up, while "-6.0000" below has none and gains one.
    char text[NotationOutputBytes] = "50 ";
    AppendUnitSuffix(text, "%");
    EXPECT_STREQ(text, "50 %");
    char number[NotationOutputBytes] = "-6.0000";
    AppendUnitSuffix(number, "db");
    EXPECT_STREQ(number, "-6.0000 db");
}

TEST(AppendUnitSuffix, LeavesAFullBufferAlone) {
    // The guard bytes hold no terminator either, so a search for the end of the text must stop
    // after NotationOutputBytes; otherwise it would leave the array.
    char area[NotationOutputBytes + GuardBytes];
    std::memset(area, '7', NotationOutputBytes);  // no terminator within the buffer
    std::memset(area + NotationOutputBytes, Guard, GuardBytes);
    AppendUnitSuffix(area, "h:m:s:ms");
    // The whole area is compared byte by byte, as it holds no terminated string. The sevens must
    // survive too: a suffix that does not fit may not replace the end of the text.
    for (size_t i = 0; i < sizeof area; ++i) EXPECT_EQ(area[i], i < NotationOutputBytes ? '7' : Guard) << i;
}

}  // namespace
