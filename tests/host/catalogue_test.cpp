// The registry and the catalogue against every deliverable: the build's
// list of them has a row each, each id a built one publishes has a text,
// labels are distinct enough to set by name; a deliverable left out of the
// registry is reported; and the ids keep the values they are published with.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <utility>

#include "api/catalogue_ids.h"
#include "host/catalogue/catalogue.h"
#include "host/quadfx/quadfx.h"
#include "tests/host/support.h"

namespace {

std::vector<uint32_t> PublishedIds(const quadfx::Operator &op) {
    std::vector<uint32_t> ids;
    for (const quadfx::Gadget &g : op.gadgets) {
        ids.push_back(g.labelId);
        if (g.kind == GadgetSlider) ids.push_back(g.unitId);
        ids.insert(ids.end(), g.entryIds.begin(), g.entryIds.end());
    }
    return ids;
}

std::string Joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

TEST(Registry, EveryDeliverableOfTheBuildHasARowAndTexts) {
    std::stringstream list(QUADFX_OPERATOR_LIST);
    std::set<std::string> named;
    for (std::string name; std::getline(list, name, ',');) named.insert(name);
    ASSERT_EQ(named.size(), OperatorRows().size()) << "the build and the registry list different deliverables";
    for (const std::string &name : named) {
        SCOPED_TRACE(name);
        EXPECT_NE(FindOperatorRow(name), nullptr);
        const std::string path = std::string(QUADFX_PLUGIN_DIR) + "/" + name + ".so";
        if (!std::filesystem::exists(path)) continue;  // not built yet
        const auto op = quadfx::LoadOperator(name, QUADFX_PLUGIN_DIR);
        EXPECT_EQ(Joined(RegistryGaps(name, PublishedIds(*op))), "");
        std::set<std::string> labels;
        for (const quadfx::Gadget &g : op->gadgets)
            EXPECT_TRUE(labels.insert(quadfx::LowerAscii(CatalogueText(g.labelId))).second)
                << "label '" << CatalogueText(g.labelId) << "' used twice";
    }
}

TEST(Registry, ReportsWhatItLacks) {
    // A deliverable built without a row (the host tests' fixture), and a
    // known one publishing an id the catalogue has no text for.
    const auto fixture = quadfx::LoadOperator(hosttest::Fixture("good"), "");
    const std::vector<uint32_t> stray = {kQuadverbRoom, 1609};
    const struct {
        std::string name;
        std::vector<uint32_t> ids;
        std::string gaps;
    } cases[] = {
        {"fixture_good", PublishedIds(*fixture), "fixture_good has no row in the operator registry (host/catalogue)\n"},
        {"quadverb", stray, "quadverb publishes catalogue id 1609, which has no text (api/catalogue_ids.def)\n"},
        {"quadverb", {kQuadverbRoom, kCathedral}, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(Joined(RegistryGaps(c.name, c.ids)), c.gaps) << c.name;
    EXPECT_EQ(FindOperatorRow("quadnothing"), nullptr);
    EXPECT_EQ(OperatorPurpose(nullptr), nullptr);
}

TEST(Catalogue, IdsKeepThePublishedValuesAndTexts) {
    // Deliverables in the field publish these: a changed value or text
    // breaks every host that shows them.
    const std::vector<std::pair<uint32_t, std::string>> published = {
        {6, "Counterclockwise"}, {7, "Clockwise"}, {8, "Slow"}, {9, "Medium"}, {10, "Fast"}, {11, "Very fast"},
        {12, "Concert hall"}, {13, "Cathedral"}, {14, "Living room"}, {15, "Echo chamber"}, {16, "Small room"},
        {17, "Canyon"}, {18, "Tiled room"},
        {101, "Crossfeed"}, {102, "%"},
        {201, "Direction"}, {202, "Angle"}, {203, "°"},
        {301, "Direction"}, {302, "Start angle"}, {303, "°"}, {304, "End angle"}, {305, "°"},
        {501, "Direction"}, {502, "Speed"},
        {601, "Direction"}, {602, "Speed"},
        {801, "Start towards left"}, {802, "%"}, {803, "Start towards front"}, {804, "%"},
        {805, "End towards left"}, {806, "%"}, {807, "End towards front"}, {808, "%"},
        {901, "Glide"}, {902, "Rear centre to front right"}, {903, "Rear centre to front left"},
        {904, "Front right to rear centre"}, {905, "Front left to rear centre"},
        {1001, "Start towards front"}, {1002, "%"}, {1003, "End towards front"}, {1004, "%"},
        {1101, "Glide"}, {1102, "Centre to right"}, {1103, "Centre to left"}, {1104, "Right to centre"},
        {1105, "Left to centre"},
        {1201, "Towards left"}, {1202, "%"}, {1203, "Towards front"}, {1204, "%"},
        {1301, "Speed"},
        {1401, "Rear level"}, {1402, "dB"},
        {1501, "Wet share"}, {1502, "%"}, {1503, "Feedback"}, {1504, "%"}, {1505, "Left delay"}, {1506, "ms"},
        {1507, "Right delay"}, {1508, "ms"},
        {1601, "Room"}, {1602, "Amount"}, {1603, "%"},
        {1701, "Left level"}, {1702, "dB"}, {1703, "Right level"}, {1704, "dB"}, {1705, "Centre level"},
        {1706, "dB"}, {1707, "Rear level"}, {1708, "dB"},
    };
    std::vector<std::pair<uint32_t, std::string>> catalogue;
    for (uint32_t id = 0; id < 2000; ++id)
        if (const char *text = CatalogueText(id)) catalogue.emplace_back(id, text);
    EXPECT_EQ(catalogue, published);
    EXPECT_EQ(CatalogueText(0xFFFFFFFFu), nullptr);
}

}  // namespace
