// What all thirteen panners share: their published descriptors and the
// independence of their output from the host's block sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/panner/panner.h"
#include "tests/support/operator_runner.h"

namespace {

// One gadget as the descriptor publishes it; kind 255 marks an empty slot.
struct Gadget {
    uint16_t kind;
    uint16_t label;
    uint32_t unit;                 // sliders
    int32_t minimum, maximum;      // sliders
    // Signed for both kinds, as a slider may start at -100; for a choice it is cast to unsigned
    // when compared.
    int32_t initial;               // slider value or choice index
    // The test strips the closing 0 while reading the published list, so adding one here would
    // make the comparison fail.
    std::vector<uint32_t> choices; // choices, without the closing 0
};

// The unit's text id is expected right after the label's: Slider(302, ...) wants unit 303, which
// is why the next slider in that row starts at 304.
Gadget Slider(uint16_t label, int32_t minimum, int32_t maximum, int32_t initial) {
    return {GadgetSlider, label, static_cast<uint32_t>(label + 1), minimum, maximum, initial, {}};
}
// Unit, minimum and maximum are left at 0 because the choice branch of the test doesn't look at
// them.
Gadget Choice(uint16_t label, std::vector<uint32_t> choices, uint32_t initial) {
    return {GadgetChoice, label, 0, 0, 0, static_cast<int32_t>(initial), std::move(choices)};
}

struct Descriptor {
    std::string name;
    std::string version;
    std::vector<Gadget> gadgets;
};

// Builds the complete string, since the test compares it to the last character. The release
// argument has to bring both the version number and the day, separated by a space.
std::string Version(const std::string &name, const char *release) {
    return "$Id: " + name + ",v " + release + " 00:00:00 Pelvarin $";
}
const char *kCurrent = "1.1 2018/09/13";
const char *kFirst = "1.0 2015/11/13";

// Built on the first call and shared by both suites below. Each name serves twice, to load the
// deliverable and to name the test, so it must be unique and hold only characters that a test name
// allows. The gadgets stand in slot order.
const std::vector<Descriptor> &Panners() {
    static const std::vector<Descriptor> all = {
        {"quadrearswing", Version("quadrearswing", kFirst), {Choice(901, {902, 903, 904, 905}, 0)}},
        {"quadorbit", Version("quadorbit", kCurrent), {Choice(501, {6, 7}, 0), Choice(502, {8, 9, 10, 11}, 1)}},
        {"quadlemniscate", Version("quadlemniscate", kCurrent),
         {Choice(601, {6, 7}, 0), Choice(602, {8, 9, 10, 11}, 1)}},
        {"quadsweep", Version("quadsweep", kCurrent),
         {Choice(301, {6, 7}, 0), Slider(302, 0, 359, 0), Slider(304, 0, 359, 90)}},
        {"quadbearing", Version("quadbearing", kCurrent), {Choice(201, {6, 7}, 0), Slider(202, 0, 359, 90)}},
        {"quadmiddle", Version("quadmiddle", kCurrent), {}},
        {"quadwander", Version("quadwander", kCurrent), {Choice(1301, {8, 9, 10, 11}, 1)}},
        {"quadahead", Version("quadahead", kCurrent), {}},
        {"quadplace", Version("quadplace", kCurrent), {Slider(1201, -100, 100, -100), Slider(1203, -100, 100, -100)}},
        {"quadglide", Version("quadglide", kCurrent),
         {Slider(801, -100, 100, -100), Slider(803, -100, 100, 0), Slider(805, -100, 100, 0),
          Slider(807, -100, 100, 100)}},
        {"quadglidedepth", Version("quadglidedepth", kFirst),
         {Slider(1001, -100, 100, -100), Slider(1003, -100, 100, 100)}},
        {"quadglidewidth", Version("quadglidewidth", kCurrent), {Choice(1101, {1102, 1103, 1104, 1105}, 0)}},
        {"quadbehind", Version("quadbehind", kCurrent), {}},
    };
    return all;
}

// Makes a failure message show the panner's name instead of the raw bytes of the row.
void PrintTo(const Descriptor &d, std::ostream *os) { *os << d.name; }

class PannerDescriptor : public testing::TestWithParam<Descriptor> {};

// Checks the word list first, then the gadget slots. The null check on the descriptor is fatal
// because everything after it reads through that pointer.
TEST_P(PannerDescriptor, PublishesItsRow) {
    const Descriptor &d = GetParam();
    const qtest::LoadedOperator &op = qtest::LoadOperator(d.name);
    ASSERT_NE(op.descriptor, nullptr);
    const unsigned order[10] = {TagConstant0, TagConstant1, TagAction, TagConstant13, TagVersion,
                                TagGadgetFirst, TagGadgetFirst + 1, TagGadgetFirst + 2, TagGadgetFirst + 3,
                                TagInstanceSize};
    // Even words hold tags and odd words their values, so the single checks below on words 1, 3,
    // 5, 7 and 9 cover the values of the first five pairs.
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(op.descriptor[2 * i], DescriptorTag(order[i])) << i;
    EXPECT_EQ(op.descriptor[20], 0u);
    EXPECT_EQ(op.descriptor[1], 0u);
    EXPECT_EQ(op.descriptor[3], 6u);
    EXPECT_EQ(op.descriptor[5], reinterpret_cast<DescriptorWord>(op.action));
    EXPECT_EQ(op.descriptor[7], 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(op.descriptor[9]), d.version.c_str());
    // An exact match, not a minimum: the panners share one state type, and WithLiveInstance gives
    // the operator a PannerState as its instance memory.
    EXPECT_EQ(op.instanceSize, sizeof(PannerState));

    for (unsigned slot = 0; slot < GadgetSlots; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot + 1));
        // The length of the row's list decides which slots are empty. For quadmiddle, with no
        // gadgets, all the slots must be null.
        if (slot >= d.gadgets.size()) {
            EXPECT_EQ(op.gadgets[slot], nullptr);
            continue;
        }
        const Gadget &g = d.gadgets[slot];
        ASSERT_NE(op.gadgets[slot], nullptr);
        // Fatal, since the kind selects the struct through which the record is read below.
        ASSERT_EQ(*static_cast<const uint16_t *>(op.gadgets[slot]), g.kind);
        if (g.kind == GadgetSlider) {
            const auto &s = *static_cast<const SliderGadget *>(op.gadgets[slot]);
            EXPECT_EQ(s.labelId, g.label);
            EXPECT_EQ(s.unitId, g.unit);
            EXPECT_EQ(s.reserved0, 0u);
            EXPECT_EQ(s.reserved1, 0u);
            EXPECT_EQ(s.minimum, g.minimum);
            EXPECT_EQ(s.maximum, g.maximum);
            EXPECT_EQ(s.current, g.initial);
        } else {
            const auto &c = *static_cast<const ChoiceGadget *>(op.gadgets[slot]);
            EXPECT_EQ(c.labelId, g.label);
            EXPECT_EQ(c.reserved, 0u);
            std::vector<uint32_t> ids;
            // Collects ids up to the closing 0, so a published 6, 7, 0 becomes {6, 7}. The size
            // limit ends the loop after 64 ids even if no 0 turns up.
            for (const uint32_t *id = c.choiceIds; *id != 0 && ids.size() < 64; ++id) ids.push_back(*id);
            EXPECT_EQ(ids, g.choices);
            EXPECT_EQ(c.current, static_cast<uint32_t>(g.initial));
        }
    }
}

std::string NameOf(const testing::TestParamInfo<Descriptor> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Panners, PannerDescriptor, testing::ValuesIn(Panners()), NameOf);

// Any split of the same signal into host blocks gives the same output,
// also around the 512-sample chunks and the 100960-frame buffers.
class PannerBlocks : public testing::TestWithParam<Descriptor> {};

TEST_P(PannerBlocks, OutputDoesNotDependOnBlockSizes) {
    const std::string &name = GetParam().name;
    // At 160000 frames the signal runs past one 100960-frame buffer by 59040 frames, so the
    // comparison also covers what happens beyond that boundary. The fixed seed makes the input the
    // same on each run.
    const auto input = qtest::RandomFrames(160000, 23);
    qtest::RunOptions whole;
    // The reference run takes the whole signal as a single block.
    whole.blocks = {160000};
    // The random panner draws from the shared generator: both runs start
    // from the same point of its sequence.
    whole.randomSeed = 99;
    // The sizes aim at the edges: a single frame, an empty block, an odd 37, one less and one more
    // than a 512-sample chunk, 4096 as exactly eight chunks, and one full buffer length. A change
    // to the chunk or buffer size calls for new values here.
    qtest::ExpectSameOutputInOtherBlocks(name, input, whole, {1, 0, 37, 511, 513, 4096, 100960});
}

INSTANTIATE_TEST_SUITE_P(Panners, PannerBlocks, testing::ValuesIn(Panners()), NameOf);

}  // namespace
