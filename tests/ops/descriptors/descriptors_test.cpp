// What each deliverable publishes: its dynamic symbols and libraries, read
// from the file, and its descriptor and gadget records, read in memory,
// against the table of all eighteen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/support/deliverables.h"
#include "tests/support/elf_reader.h"
#include "tests/support/operator_runner.h"

namespace {

// SetUp runs before the test body and a skip there keeps the body from running, so the
// parameterised tests below may use row_ without checking whether the plugin was built.
class Published : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!qtest::IsBuilt(GetParam())) GTEST_SKIP() << GetParam() << " is not built";
        row_ = qtest::FindDeliverable(GetParam());
    }
    const qtest::DeliverableRow *row_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Deliverables, Published, testing::ValuesIn(qtest::DeliverableNames()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

// The reverse of the parameterised tests: they start from the table and look for plugins, while
// this starts from the built plugins and looks them up in the table, so a new plugin without a row
// fails here.
TEST(Plugins, EveryBuiltPluginIsADeliverable) {
    for (const std::string &name : qtest::BuiltPlugins())
        EXPECT_NE(qtest::FindDeliverable(name), nullptr) << name << ".so is not one of the eighteen";
}

TEST_P(Published, ExportsOnlyTheEntryPointsAndNeedsBothHostLibraries) {
    const qtest::ElfDynamic elf = qtest::ReadElfDynamic(qtest::PluginPath(GetParam()));
    ASSERT_EQ(elf.error, "");
    auto exports = elf.exports;
    std::sort(exports.begin(), exports.end());
    // Sorting first makes the order of the symbol table irrelevant. The comparison is exact, so
    // one extra visible symbol fails as surely as a missing entry point.
    EXPECT_EQ(exports, (std::vector<std::string>{"GetOperatorInfo", "OperatorAction"}));
    const auto count = [&](const char *lib) { return std::count(elf.needed.begin(), elf.needed.end(), lib); };
    EXPECT_EQ(count("libfxbridge.so"), 1);
    EXPECT_EQ(count("liblogger.so"), 1);
    // rfind with position 0 can match only at the very start, so it returns 0 for a name that
    // begins with "quad" and npos otherwise. This keeps one deliverable from depending on another.
    for (const std::string &lib : elf.needed) EXPECT_NE(lib.rfind("quad", 0), 0u) << "needs " << lib;
}

TEST_P(Published, DescriptorHasTheTenTagsInOrder) {
    const qtest::LoadedOperator &op = qtest::LoadOperator(GetParam());
    ASSERT_NE(op.descriptor, nullptr);
    const DescriptorWord *d = op.descriptor;
    const unsigned order[] = {TagConstant0,     TagConstant1,     TagAction,        TagConstant13,    TagVersion,
                              TagGadgetFirst,   TagGadgetFirst + 1, TagGadgetFirst + 2, TagGadgetFirst + 3,
                              TagInstanceSize};
    // The descriptor is a flat list of pairs, tag at word 2i and value at word 2i + 1. Ten pairs
    // fill words 0 to 19, which puts the closing 0 at word 20 and, for example, the version
    // pointer of pair 4 at word 9.
    for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(d[2 * i], DescriptorTag(order[i])) << "pair " << i;
    EXPECT_EQ(d[20], 0u) << "a single 0 word ends the list";
    EXPECT_EQ(d[1], 0u);
    EXPECT_EQ(d[3], 6u);
    EXPECT_EQ(d[7], 1u);
    EXPECT_EQ(d[5], reinterpret_cast<DescriptorWord>(op.action));
    // Must stay fatal: the next line builds a string from this word as a pointer.
    ASSERT_NE(d[9], 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d[9])), row_->version);
    // A lower bound only: 12 bytes plus four pointers, which is 44 bytes where pointers take 8.
    EXPECT_GE(d[19], 12u + 4 * sizeof(void *));

    // GetOperatorInfo hands out the same list every time.
    void *handle = dlopen(qtest::PluginPath(GetParam()).c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD yields a handle only if the library is already in memory, here through
    // LoadOperator. The address comparison below therefore concerns that same image and not a
    // second copy; dlclose gives back just the extra reference.
    ASSERT_NE(handle, nullptr);
    auto info = reinterpret_cast<GetOperatorInfoFn>(dlsym(handle, "GetOperatorInfo"));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info(), op.descriptor);
    dlclose(handle);
}

TEST_P(Published, GadgetsMatchTheTableAndFillTheFirstSlots) {
    const qtest::LoadedOperator &op = qtest::LoadOperator(GetParam());
    ASSERT_NE(op.descriptor, nullptr);
    for (unsigned slot = 0; slot < GadgetSlots; ++slot) {
        SCOPED_TRACE("slot " + std::to_string(slot + 1));
        const void *record = op.gadgets[slot];
        // Slots past the end of the row must be null: a row with two gadgets leaves slots 3 and 4
        // empty.
        if (slot >= row_->gadgets.size()) {
            EXPECT_EQ(record, nullptr);
            continue;
        }
        const qtest::GadgetRow &want = row_->gadgets[slot];
        ASSERT_NE(record, nullptr);
        // Both record types begin with a 16-bit kind, so it can be read before the full type is
        // known. The assertion on it stops the test before a record is copied as the wrong type.
        const uint16_t kind = *static_cast<const uint16_t *>(record);
        ASSERT_EQ(kind, want.kind);
        if (kind == GadgetSlider) {
            SliderGadget g;
            std::memcpy(&g, record, sizeof g);
            EXPECT_EQ(g.labelId, want.labelId);
            EXPECT_EQ(g.unitId, want.unitId);
            EXPECT_EQ(g.reserved0, 0u);
            EXPECT_EQ(g.reserved1, 0u);
            EXPECT_EQ(g.minimum, want.minimum);
            EXPECT_EQ(g.maximum, want.maximum);
            EXPECT_EQ(g.current, want.initial);
        } else {
            ChoiceGadget g;
            std::memcpy(&g, record, sizeof g);
            EXPECT_EQ(g.labelId, want.labelId);
            EXPECT_EQ(g.reserved, 0u);
            ASSERT_NE(g.choiceIds, nullptr);
            std::vector<uint32_t> ids;
            // A closing 0 ends the list and is not kept. The limit of 64 bounds the walk should
            // that 0 be absent.
            for (size_t i = 0; i < 64 && g.choiceIds[i] != 0; ++i) ids.push_back(g.choiceIds[i]);
            EXPECT_EQ(ids, want.choiceIds);
            EXPECT_EQ(g.current, static_cast<uint32_t>(want.initial));
        }
    }
}

}  // namespace
