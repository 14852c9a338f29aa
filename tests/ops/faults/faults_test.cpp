// Allocation failures in every deliverable: for each (deliverable, settings,
// rate) the allocations of initialisation are counted, then each is made to
// fail in turn. Initialisation must return -1, log the frame's code when a
// block buffer failed, leave nothing allocated, and an exit after it (two,
// in fact) must free nothing. The settings are the defaults and, where the
// settings change what is allocated, the ones that allocate most.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/deliverables.h"
#include "tests/support/operator_runner.h"

namespace {

struct FaultRow {
    std::string name;                                // the deliverable
    std::string settings;                            // what the gadgets say, for the test name
    std::vector<std::pair<unsigned, int32_t>> gadgets;  // (slot, value) over the defaults
    uint32_t rate;
    size_t largestAtLeast;  // bytes the largest allocation reaches with these settings (0: not checked)
};

std::vector<FaultRow> Rows() {
    std::vector<FaultRow> rows;
    for (const std::string &name : qtest::DeliverableNames())
        for (uint32_t rate : {44100u, 48000u}) rows.push_back({name, "defaults", {}, rate, 0});
    // The echo's rings follow its delays: 1000 ms needs 65536 samples at either rate.
    for (uint32_t rate : {44100u, 48000u})
        rows.push_back({"quadechotwin", "longest_delays", {{3, 1000}, {4, 1000}}, rate, 65536 * sizeof(int16_t)});
    // The reverb's combs and lines follow its preset: preset 0 has the most
    // combs (25) and the longest (700 ms of doubles at 48000 Hz, 33600
    // samples); the others have 10 to 20 combs in other arrangements.
    rows.push_back({"quadverb", "preset0_full", {{1, 0}, {2, 100}}, 48000, 33500 * sizeof(double)});
    for (int32_t preset = 1; preset < 7; ++preset)
        rows.push_back({"quadverb", "preset" + std::to_string(preset), {{1, preset}}, 48000, 0});
    return rows;
}

void PrintTo(const FaultRow &row, std::ostream *os) { *os << row.name << " " << row.settings << " " << row.rate; }

class InitAllocations : public testing::TestWithParam<FaultRow> {};

INSTANTIATE_TEST_SUITE_P(Deliverables, InitAllocations, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<FaultRow> &info) {
                             return info.param.name + "_" + info.param.settings + "_" +
                                    std::to_string(info.param.rate);
                         });

TEST_P(InitAllocations, EachFailureFailsTheInitAndLeavesNothing) {
    const FaultRow &row = GetParam();
    if (!qtest::IsBuilt(row.name)) GTEST_SKIP() << row.name << " is not built";
    if (!qtest::heap::Available()) GTEST_SKIP() << "the heap is not watched in this build";
    const qtest::DeliverableRow &published = *qtest::FindDeliverable(row.name);
    qtest::RunOptions options;
    options.sampleRate = row.rate;
    options.gadgets = row.gadgets;
    options.spanFromInput = false;  // a span of one second: what the instance allocates may follow it
    options.spanLength = row.rate;
    options.spanRate = static_cast<uint16_t>(row.rate);
    options.exitCalls = 2;

    // The run that succeeds: what it allocates, all of it freed by the exit.
    const qtest::RunResult whole = qtest::RunOperator(row.name, {}, options);
    ASSERT_EQ(whole.initResult, 0);
    const std::vector<size_t> &sizes = whole.actions[0].heap.sizes;
    ASSERT_GE(sizes.size(), 4u);
    RecordProperty("allocations", static_cast<int>(sizes.size()));
    EXPECT_GE(*std::max_element(sizes.begin(), sizes.end()), row.largestAtLeast);
    EXPECT_TRUE(whole.leaked.empty());

    const auto failures = qtest::FailEachInitAllocation(row.name, options);
    ASSERT_EQ(failures.size(), sizes.size());
    for (const qtest::InitFailure &failure : failures) {
        EXPECT_EQ(failure.size, sizes[failure.attempt - 1]) << "initialisation allocates differently each time";
        EXPECT_EQ(failure.run.ActionsOf(ActionExit).size(), 2u);
    }
    qtest::ExpectCleanInitFailures(failures, "src\\" + row.name, published.logFlag);
}

}  // namespace
