// What every deliverable publishes, as test data: log identity, version
// text and gadget records of all eighteen; and which of them are built.
#ifndef QUADFX_TESTS_DELIVERABLES_H
#define QUADFX_TESTS_DELIVERABLES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qtest {

// One gadget slot as published.
struct GadgetRow {
    uint16_t kind;                    // GadgetChoice or GadgetSlider
    uint16_t labelId;                 // catalogue id of the label
    uint32_t unitId;                  // slider: catalogue id of the unit label; choice: 0
    int32_t minimum;                  // slider: smallest value; choice: 0
    int32_t maximum;                  // slider: largest value; choice: 0
    int32_t initial;                  // the record's initial current: default value or index
    std::vector<uint32_t> choiceIds;  // choice: entry ids in display order (without the 0)
};

struct DeliverableRow {
    std::string name;                // file NAME.so, log source "src\" + NAME
    uint32_t logFlag;                // flag of every log call
    std::string version;             // text of descriptor tag 16
    std::vector<GadgetRow> gadgets;  // used slots, in order
};

// All eighteen, in a fixed order.
const std::vector<DeliverableRow> &Deliverables();

// The row of name, or null when name is not a deliverable.
const DeliverableRow *FindDeliverable(const std::string &name);

// Names of the eighteen, for parameterised tests.
std::vector<std::string> DeliverableNames();

// Path of NAME.so in the build's plug-in folder.
std::string PluginPath(const std::string &name);

// Whether NAME.so has been built.
bool IsBuilt(const std::string &name);

// Every NAME.so in the plug-in folder (whatever NAME is), sorted.
std::vector<std::string> BuiltPlugins();

}  // namespace qtest

#endif
