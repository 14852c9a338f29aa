// The level-only forms, linked without the other kinds, on the decibel
// texts the level settings print.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/notation/notation.h"

namespace {

// The factor a whole-decibel setting becomes: printed "%-+6.4f dB",
// converted, read back with atof.
double LevelFactor(int decibels) {
    char text[NotationOutputBytes];
    std::snprintf(text, sizeof text, "%-+6.4f dB", static_cast<double>(decibels));
    EXPECT_EQ(ClassifyLevelUnit(text), 5) << text;
    char out[NotationOutputBytes];
    ConvertLevel(out, text);
    return std::atof(out);
}

TEST(ConvertLevel, GivesTheDecibelFactorsToEightDecimals) {
    const struct {
        int decibels;
        double factor;
    } known[] = {{-40, .00984313}, {-6, .5}, {-3, .70710678}, {-1, .89089872}, {-20, .09921257},
                 {0, 1.0},         {3, 1.41421356}, {6, 2.0},  {20, 10.0793684}};
    for (const auto &k : known) EXPECT_EQ(LevelFactor(k.decibels), k.factor) << k.decibels << " dB";
    // Every setting from -40 to 20 dB: the square root of two to the v/3,
    // rounded to eight decimals by the text.
    for (int v = -40; v <= 20; ++v) {
        char rounded[64];
        std::snprintf(rounded, sizeof rounded, "%.8f", std::pow(1.41421356237, v / 3.0));
        EXPECT_EQ(LevelFactor(v), std::atof(rounded)) << v << " dB";
    }
}

TEST(ConvertLevel, ReadsEveryLevelUnit) {
    const struct {
        const char *text;
        UnitClass unitClass;
        const char *out;
    } cases[] = {{"0.5", 0, "0.50000000"},     {"1/4", 0, "0.25000000"}, {"50 a%", 1, "0.50000000"},
                 {"250 %%", 2, "0.25000000"},  {"+50 %", 3, "1.50000000"}, {"5 r%%", 4, "1.00500000"},
                 {"inf dB", 5, "0.00000000"},  {"16384 LV", 6, "0.50000000"}};
    for (const auto &c : cases) {
        char text[NotationOutputBytes], out[NotationOutputBytes] = "kept";
        std::snprintf(text, sizeof text, "%s", c.text);
        EXPECT_EQ(ClassifyLevelUnit(text), c.unitClass) << c.text;
        ConvertLevel(out, text);
        EXPECT_STREQ(out, c.out) << c.text;
        EXPECT_STREQ(text, c.text);
    }
}

}  // namespace
