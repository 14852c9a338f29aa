// The catalogue against every deliverable built so far: each id a gadget
// refers to has a text, labels are distinct enough to set by name, and each
// deliverable has a purpose line.
#include <gtest/gtest.h>

#include <set>

#include "host/catalogue/catalogue.h"
#include "host/quadfx/quadfx.h"

namespace {

TEST(Catalogue, EveryBuiltDeliverableIsFullyNamed) {
    const auto names = quadfx::OperatorNames(QUADFX_PLUGIN_DIR);
    ASSERT_FALSE(names.empty()) << "no deliverables in " << QUADFX_PLUGIN_DIR;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const auto op = quadfx::LoadOperator(name, QUADFX_PLUGIN_DIR);
        EXPECT_NE(OperatorPurpose(name.c_str()), nullptr);
        std::set<std::string> labels;
        for (const quadfx::Gadget &g : op->gadgets) {
            SCOPED_TRACE("slot " + std::to_string(g.slot));
            ASSERT_NE(CatalogueText(g.labelId), nullptr) << "label " << g.labelId;
            EXPECT_TRUE(labels.insert(quadfx::LowerAscii(CatalogueText(g.labelId))).second)
                << "label '" << CatalogueText(g.labelId) << "' used twice";
            if (g.kind == GadgetSlider) {
                EXPECT_NE(CatalogueText(g.unitId), nullptr) << "unit " << g.unitId;
            }
            for (uint32_t id : g.entryIds) EXPECT_NE(CatalogueText(id), nullptr) << "entry " << id;
        }
    }
}

TEST(Catalogue, UnknownIdsAndNamesHaveNoText) {
    for (uint32_t id : {0u, 5u, 19u, 100u, 1709u, 0xFFFFFFFFu}) EXPECT_EQ(CatalogueText(id), nullptr) << id;
    EXPECT_EQ(OperatorPurpose("quadnothing"), nullptr);
    EXPECT_EQ(OperatorPurpose(nullptr), nullptr);
}

}  // namespace
