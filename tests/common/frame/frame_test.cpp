// The operator frame as a host sees it: entry points, lifecycle, block loop
// and failure handling. Every check runs on each built deliverable and on a
// small in-process operator whose set-up and design allocate (so that their
// release after a failed initialisation shows).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/frame/frame.h"
#include "tests/support/deliverables.h"
#include "tests/support/operator_runner.h"

namespace {

using qtest::ActionRecord;
using qtest::HostCall;
using qtest::HostFunction;
using qtest::RunOptions;
using qtest::RunResult;

// Frame::Run puts this rate into each run. It also serves as spanRate in the span-crossing cases,
// so that a span length there is roughly a frame count.
constexpr uint32_t Rate = 48000;
// Bytes in one channel's block buffer. EveryFailedInitialisationReleasesEverything expects the
// last four set-up allocations to have exactly this size.
constexpr size_t BufferBytes = BlockCapacity * sizeof(int16_t);

// ---- the in-process operator ------------------------------------------------

// Averages each channel with its previous sample, so its output depends on
// state carried from block to block and slice to slice.
struct FixtureState {
    // Stays the first member: kFixture passes an offset for buffers but none for the prefix.
    FramePrefix frame;
    void *setUpTable;   // allocated by set-up
    void *designTable;  // allocated by design
    // Held as 32 bits so that the sum of two 16-bit samples cannot overflow before it is halved.
    int32_t previousLeft;
    int32_t previousRight;
    BlockBuffers buffers;
};

// Allocates a block whose contents are never read; it exists so that a missing release shows up in
// the heap counts. Returning false on a null pointer reports the failed allocation to the frame.
bool FixtureSetUp(void *raw) {
    auto &s = *static_cast<FixtureState *>(raw);
    s.setUpTable = std::malloc(48);
    return s.setUpTable != nullptr;
}

// Second allocation of the fixture. When this one fails, setUpTable is already held, so the
// release hook has to cope with one pointer set and the other null.
bool FixtureDesign(void *raw) {
    auto &s = *static_cast<FixtureState *>(raw);
    s.designTable = std::calloc(1, 96);
    return s.designTable != nullptr;
}

// Clears just the carried samples. The tables belong to FixtureRelease and must survive, or their
// pointers would leak.
void FixtureReset(void *raw) {
    auto &s = *static_cast<FixtureState *>(raw);
    s.previousLeft = 0;
    s.previousRight = 0;
}

// Computes one slice. From a reset state, left inputs 100 and 300 give (100 + 0) / 2 = 50 and (300
// + 100) / 2 = 200, and 300 is carried into the next call. Losing that carry at a block or slice
// boundary would change the first sample after it.
void FixtureProcess(void *raw, uint32_t frames) {
    auto &s = *static_cast<FixtureState *>(raw);
    // May be less than frames when the span ends inside the slice. Output entries from count on
    // are not written here, and neither the carried samples nor the position move for them.
    const uint32_t count = FramesToCompute(s.frame, frames);
    for (uint32_t i = 0; i < count; ++i) {
        // The halved sum of two 16-bit samples fits 16 bits again: -32768 twice gives -65536 / 2 =
        // -32768. Division truncates towards zero.
        s.buffers.outLeft[i] = static_cast<int16_t>((s.buffers.inLeft[i] + s.previousLeft) / 2);
        s.buffers.outRight[i] = static_cast<int16_t>((s.buffers.inRight[i] + s.previousRight) / 2);
        s.previousLeft = s.buffers.inLeft[i];
        s.previousRight = s.buffers.inRight[i];
    }
    // The hook advances the position itself, by the computed count and not by frames, which is
    // what the position checks after each block compare against.
    s.frame.position += count;
}

// Works after a full or a partial set-up because free accepts null; this needs both pointers to be
// null until their hook has assigned them. Nulling them afterwards makes a second release free
// nothing.
void FixtureRelease(void *raw) {
    auto &s = *static_cast<FixtureState *>(raw);
    std::free(s.setUpTable);
    std::free(s.designTable);
    s.setUpTable = nullptr;
    s.designTable = nullptr;
}

// The source string must equal what Frame::Source builds from FixtureName, since ExpectLogged
// compares the two. The hooks are listed as set-up, design, reset, process, release.
constexpr OperatorSpec kFixture = {
    "src\\framefixture", 0x00010000, sizeof(FixtureState), offsetof(FixtureState, buffers),
    {FixtureSetUp, FixtureDesign, FixtureReset, FixtureProcess, FixtureRelease}};

int32_t FixtureAction(const OperatorCall *call) { return FrameAction(kFixture, call); }

const char *const FixtureName = "framefixture";

// ---- subjects -----------------------------------------------------------------

std::vector<std::string> Subjects() {
    std::vector<std::string> names = qtest::DeliverableNames();
    names.push_back(FixtureName);
    return names;
}

// Runs each test once per subject and hides whether that is a built deliverable or the in-process
// fixture. Op, Source and Flag each pick the matching data, so the test bodies need no branch of
// their own.
class Frame : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so Op is not asked to load a
        // deliverable that was not built.
        if (!IsFixture() && !qtest::IsBuilt(GetParam())) GTEST_SKIP() << GetParam() << " is not built";
    }
    bool IsFixture() const { return GetParam() == FixtureName; }
    const qtest::LoadedOperator &Op() const {
        // Static because Op returns a reference that must outlive the call. The conditional below
        // evaluates one side, so the fixture's name never reaches LoadOperator.
        static const qtest::LoadedOperator fixture = {FixtureName, nullptr, FixtureAction, sizeof(FixtureState), {}};
        return IsFixture() ? fixture : qtest::LoadOperator(GetParam());
    }
    std::string Source() const { return "src\\" + GetParam(); }
    uint32_t Flag() const { return IsFixture() ? kFixture.logFlag : qtest::FindDeliverable(GetParam())->logFlag; }
    // Takes the options by value and overwrites their sample rate, so a rate set by the caller is
    // lost. Tests that vary the rate call qtest::RunLoaded directly.
    RunResult Run(const std::vector<StereoFrame> &input, RunOptions options = {}) const {
        options.sampleRate = Rate;
        return qtest::RunLoaded(Op(), input, options);
    }

    // The one log line of the run: level 3, the code, the deliverable's
    // source and flag, one blank.
    void ExpectLogged(const RunResult &run, int32_t code) const {
        // Stops this helper before logs[0] is read from an empty list; the calling test carries
        // on.
        ASSERT_EQ(run.logs.size(), 1u);
        const qtest::LogEntry &log = run.logs[0];
        EXPECT_EQ(log.level, 3);
        // A code of 0 leaves the logged code unchecked.
        if (code) {
            EXPECT_EQ(log.code, code);
        }
        EXPECT_EQ(log.source, Source());
        EXPECT_EQ(log.flag, Flag());
        EXPECT_EQ(log.text, " ");
    }
};

// The parameter becomes part of the test's name, so subject names have to be unique and made of
// characters that googletest accepts there.
INSTANTIATE_TEST_SUITE_P(Subjects, Frame, testing::ValuesIn(Subjects()),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

bool SameFrames(const std::vector<StereoFrame> &a, const std::vector<StereoFrame> &b) {
    // The size check comes first so that memcmp never reads past the shorter vector. The match is
    // bit-exact, with no tolerance.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(StereoFrame)) == 0;
}

// ---- span length ---------------------------------------------------------------

struct SpanCase {
    uint32_t spanLength;
    uint16_t spanRate;
    uint16_t sampleRate;
    // Expected result of spanLength / spanRate x sampleRate, truncated and reduced to 32 bits.
    uint32_t totalSamples;
};

// Several rows separate dividing first from multiplying first: 35 x 44100 / 25 is exactly 61740,
// but 35 / 25 is rounded just below 1.4 and the truncated product is 61739. The rows for 11 / 30
// and 69 / 30 likewise end one below the exact 16170 and 110400.
const SpanCase kSpans[] = {
    {250, 25, 48000, 480000},
    {35, 25, 44100, 61739},  // 35 / 25 lies just below 1.4
    {11, 30, 44100, 16169},
    {69, 30, 48000, 110399},
    {1001, 30, 48000, 1601600},
    {1000, 0, 48000, 0},                 // no rate: no samples, no division
    {0, 25, 48000, 0},
    {0xFFFFFFFFu, 1, 65535, 4294901761u},  // the low 32 bits of 281470681677825
    {0xFFFFFFFFu, 65535, 65535, 0xFFFFFFFFu},
};

TEST(SpanSamples, DividesFirstThenMultipliesAndTruncates) {
    for (const SpanCase &c : kSpans)
        EXPECT_EQ(SpanSamples(c.spanLength, c.spanRate, c.sampleRate), c.totalSamples)
            << c.spanLength << "/" << c.spanRate << " at " << c.sampleRate;
    // A sample rate of 0 is no special case: the product is simply 0.
    EXPECT_EQ(SpanSamples(12345, 25, 0), 0u);
}

TEST_P(Frame, InitialisationFillsThePrefixAndAsksOnlyForTheRate) {
    for (const SpanCase &c : kSpans) {
        SCOPED_TRACE(std::to_string(c.spanLength) + "/" + std::to_string(c.spanRate) + " at " +
                     std::to_string(c.sampleRate));
        RunOptions options;
        // Makes the run use the span given below; there is no input here from which to take one.
        options.spanFromInput = false;
        options.spanLength = c.spanLength;
        options.spanRate = c.spanRate;
        // The lambda sets the case's rate and hands over a copy of the options. Frame::Run would
        // replace that rate with Rate.
        auto run = qtest::RunLoaded(Op(), {}, [&] { options.sampleRate = c.sampleRate; return options; }());
        ASSERT_EQ(run.initResult, 0);
        const qtest::StatePrefix prefix = qtest::PrefixOf(run.stateAfterInit);
        EXPECT_EQ(prefix.sampleRate, c.sampleRate);
        EXPECT_EQ(prefix.totalSamples, c.totalSamples);
        EXPECT_EQ(prefix.position, 0u);
        // The host filled the state with 0xA5: no run of it may survive.
        const std::vector<uint8_t> garbage(8, 0xA5);
        // Looks for eight consecutive filler bytes anywhere in the state, so it also covers the
        // operator's own fields behind the prefix.
        EXPECT_EQ(std::search(run.stateAfterInit.begin(), run.stateAfterInit.end(), garbage.begin(), garbage.end()),
                  run.stateAfterInit.end());
        EXPECT_EQ(run.FunctionsOf(run.actions[0]), std::vector<HostFunction>{HostFunction::GetAudioInfo});
        EXPECT_TRUE(run.logs.empty());
    }
}

// ---- blocks --------------------------------------------------------------------

TEST_P(Frame, EveryBlockFollowsTheHostOrder) {
    // One frame count per entry of options.blocks, so the six blocks use up the input exactly,
    // including the empty one.
    const auto input = qtest::RandomFrames(4096 + 37 + 0 + 1 + 100960 + 150000, 3);
    RunOptions options;
    options.blocks = {4096, 37, 0, 1, 100960, 150000};
    options.extraBlocks = 2;
    auto run = Run(input, options);
    ASSERT_EQ(run.initResult, 0);
    // The two extra blocks start the size pattern again, with 4096 and 37 frames, and must still
    // produce output although the input has ended.
    EXPECT_EQ(run.output.size(), input.size() + 4096 + 37);
    EXPECT_TRUE(run.logs.empty());

    uint32_t position = 0;
    const uint32_t total = qtest::PrefixOf(run.stateAfterInit).totalSamples;
    for (const ActionRecord *block : run.ActionsOf(ActionProcess)) {
        const auto calls = run.CallsOf(*block);
        SCOPED_TRACE(qtest::Describe(calls));
        ASSERT_EQ(calls.size(), 4u);
        const HostCall &get = calls[0];
        const uint32_t n = get.frames;
        // A block buffer holds BlockCapacity samples. A larger block cannot be copied in whole, so
        // its input has to stay alive until the output block exists: allocation then precedes the
        // release. Up to the capacity the input is released first.
        const bool sliced = n > BlockCapacity;
        const HostCall &free = calls[sliced ? 2 : 1];
        const HostCall &alloc = calls[sliced ? 1 : 2];
        const HostCall &put = calls[3];
        EXPECT_EQ(get.function, HostFunction::GetAudio);
        EXPECT_EQ(std::vector<uint32_t>(get.args, get.args + 3), (std::vector<uint32_t>{0, 0x1234, 0}));
        EXPECT_EQ(free.function, HostFunction::FreeAudio);
        EXPECT_EQ(free.block, get.block);
        EXPECT_EQ(alloc.function, HostFunction::AllocAudio);
        EXPECT_EQ(alloc.args[0], n);
        EXPECT_EQ(alloc.args[1], 4u);
        EXPECT_EQ(put.function, HostFunction::PutAudio);
        // The block handed over must be the very one allocated in this call.
        EXPECT_EQ(put.block, alloc.block);
        EXPECT_EQ(put.result, 0);
        EXPECT_EQ(block->result, 0);
        // Position never exceeds total, so the unsigned subtraction cannot wrap. Once the span is
        // used up the minimum is 0 and the position stays put, as in the extra blocks.
        position = position + std::min(n, total - position);
        EXPECT_EQ(qtest::PrefixOf(block->stateAfter).position, position);
        EXPECT_EQ(block->heap.attempts, 0u) << "allocated per block";
    }
    ASSERT_EQ(run.ActionsOf(ActionExit).size(), 1u);
    const ActionRecord &exit = *run.ActionsOf(ActionExit)[0];
    EXPECT_TRUE(run.CallsOf(exit).empty());
    EXPECT_EQ(exit.heap.attempts, 0u);
}

TEST_P(Frame, ZeroFrameBlockIsFetchedReleasedAndHandedBackEmpty) {
    const auto input = qtest::RandomFrames(64, 5);
    RunOptions options;
    options.blocks = {0, 64};
    auto run = Run(input, options);
    ASSERT_EQ(run.initResult, 0);
    // Action 0 is the initialisation, so the empty block is action 1 and the block of 64 is action
    // 2.
    const ActionRecord &empty = run.actions[1];
    const auto calls = run.CallsOf(empty);
    ASSERT_EQ(calls.size(), 4u) << qtest::Describe(calls);
    EXPECT_EQ(calls[0].frames, 0u);
    EXPECT_EQ(calls[1].function, HostFunction::FreeAudio);
    EXPECT_EQ(calls[2].args[0], 0u);
    EXPECT_EQ(calls[3].result, 0);
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.stateAfter, empty.stateBefore);  // nothing computed
    EXPECT_EQ(run.output.size(), 64u);
    EXPECT_EQ(qtest::PrefixOf(run.actions[2].stateAfter).position, 64u);
}

// Frames past the span's end come out as silence (the host's fresh output
// frames hold 0xA5 bytes), also in the first block and in a sliced block.
TEST_P(Frame, BlocksCrossingTheSpanEndStopThereAndCarrySilence) {
    struct Case {
        uint32_t spanLength;
        uint16_t spanRate;
        std::vector<uint32_t> blocks;
        size_t inputFrames;
    };
    // The first three cases end the span inside the first block, inside the second block and
    // inside a very large one. The last two have a total of 0, once from the length and once from
    // the rate, so their whole output must be silent.
    const Case cases[] = {
        {100, Rate, {300}, 300},
        {700, Rate, {512}, 1200},
        {120000, Rate, {150000}, 150000},
        {0, Rate, {64}, 128},
        {5000, 0, {64}, 128},
    };
    for (const Case &c : cases) {
        // Calculated rather than taken from spanLength, because dividing first can truncate the
        // product to one sample less.
        const uint32_t total = SpanSamples(c.spanLength, c.spanRate, Rate);
        SCOPED_TRACE("span " + std::to_string(total) + ", blocks of " + std::to_string(c.blocks[0]));
        const auto input = qtest::RandomFrames(c.inputFrames, 11);
        RunOptions options;
        options.spanFromInput = false;
        options.spanLength = c.spanLength;
        options.spanRate = c.spanRate;
        options.blocks = c.blocks;
        options.extraBlocks = 1;
        auto run = Run(input, options);
        ASSERT_EQ(run.initResult, 0);
        // The extra block repeats the pattern's first size: 1200 input frames in blocks of 512
        // come as 512, 512 and 176, then 512 more, 1712 in all.
        ASSERT_EQ(run.output.size(), c.inputFrames + c.blocks[0]);
        for (size_t i = total; i < run.output.size(); ++i) {
            ASSERT_EQ(run.output[i].left, 0) << "frame " << i;
            ASSERT_EQ(run.output[i].right, 0) << "frame " << i;
        }
        size_t fed = 0;
        for (const ActionRecord *block : run.ActionsOf(ActionProcess)) {
            fed += run.CallsOf(*block)[0].frames;
            // The position follows the frames fetched until it reaches the total. With a total of
            // 700 and blocks of 512 it would read 512, then 700 from there on.
            EXPECT_EQ(qtest::PrefixOf(block->stateAfter).position, std::min<size_t>(fed, total));
        }
    }
}

TEST_P(Frame, LargeBlocksGiveTheOutputOfSmallOnes) {
    const auto input = qtest::RandomFrames(250000, 17);
    RunOptions small;
    small.blocks = {4096};
    const auto reference = Run(input, small);
    ASSERT_EQ(reference.output.size(), input.size());
    // Neighbouring sizes 100960 and 100961, one block for the whole input, and a large block
    // followed by a small one, so that state must also carry from a sliced block into an unsliced
    // one.
    const std::vector<std::vector<uint32_t>> patterns = {{100960}, {100961}, {150000}, {250000}, {150000, 37}};
    for (const auto &blocks : patterns) {
        SCOPED_TRACE("first block " + std::to_string(blocks[0]));
        RunOptions options;
        options.blocks = blocks;
        // Written past a block buffer or a host block, the run reports it (red
        // zones, guard pages) or faults.
        const auto run = Run(input, options);
        EXPECT_TRUE(SameFrames(run.output, reference.output));
    }
}

TEST_P(Frame, OtherActionsReturnZeroAndTouchNothing) {
    RunOptions options;
    options.actionsAfterInit = {0, 4, 9};
    auto run = Run(qtest::RandomFrames(100, 2), options);
    ASSERT_EQ(run.initResult, 0);
    // Index 0 is the initialisation; the three extra actions follow it directly.
    for (size_t i = 1; i <= 3; ++i) {
        const ActionRecord &other = run.actions[i];
        SCOPED_TRACE("action " + std::to_string(other.action));
        EXPECT_EQ(other.result, 0);
        EXPECT_EQ(other.stateAfter, other.stateBefore);
        // Equal bounds mean an empty range of host calls.
        EXPECT_EQ(other.endCall, other.firstCall);
        EXPECT_EQ(other.heap.attempts, 0u);
        EXPECT_EQ(other.heap.frees, 0u);
    }
}

// ---- failures ------------------------------------------------------------------

struct FailureCase {
    const char *name;
    // The numbers in the plan count calls of that host function from 1. With one such call per
    // block, a 2 hits the second block.
    qtest::FaultPlan plan;
    uint32_t block;            // block size of the run
    // Index 0 is the initialisation, so block n has index n.
    size_t failingAction;      // index in RunResult::actions
    int32_t code;
    std::vector<HostFunction> calls;  // of the failing action
    bool stateKept;            // the InstanceState is byte for byte as before
    uint32_t lostBlock;        // the block (from 1) whose output the host never gets; 0: none
};

using F = HostFunction;
// The refused-output rows expect the state to change and a block to be lost, because the samples
// were already computed when the host refused them. In the 125 and 133 rows the failure comes
// before any computing, so the state is kept. The sliced rows differ in the order of AllocAudio
// and FreeAudio.
const FailureCase kFailures[] = {
    {"no audio info", {.noAudioInfo = true}, 1000, 0, 110, {F::GetAudioInfo, F::LoggerMessage}, false, 0},
    {"no input block", {.getAudioFails = 2}, 1000, 2, 125, {F::GetAudio, F::LoggerMessage}, true, 0},
    {"no output block", {.allocAudioFails = 2}, 1000, 2, 133,
     {F::GetAudio, F::FreeAudio, F::AllocAudio, F::LoggerMessage}, true, 0},
    {"no output block, sliced", {.allocAudioFails = 1}, 150000, 1, 133,
     {F::GetAudio, F::AllocAudio, F::FreeAudio, F::LoggerMessage}, true, 0},
    {"output refused", {.putRefuses = 2}, 1000, 2, 135,
     {F::GetAudio, F::FreeAudio, F::AllocAudio, F::PutAudio, F::LoggerMessage, F::FreeAudio}, false, 2},
    {"output refused, sliced", {.putRefuses = 1}, 150000, 1, 135,
     {F::GetAudio, F::AllocAudio, F::FreeAudio, F::PutAudio, F::LoggerMessage, F::FreeAudio}, false, 1},
};

// Each failure logs once, fails only its own call, releases what it should,
// and (125, 133) loses nothing: the block offered again gives the output of
// a run without the failure.
TEST_P(Frame, EachFailureLogsOnceAndReleasesWhatItShould) {
    for (const FailureCase &c : kFailures) {
        SCOPED_TRACE(c.name);
        const auto input = qtest::RandomFrames(3 * c.block, 23);
        RunOptions options;
        options.blocks = {c.block};
        // Taken before the faults are set, so it is the undisturbed output of the same input and
        // block size.
        const auto reference = Run(input, options);
        options.faults = c.plan;
        // Lets the 110 case reach the exit calls, which must do nothing after a failed
        // initialisation.
        options.exitAfterFailedInit = true;
        options.exitCalls = 2;
        const auto run = Run(input, options);

        ASSERT_GT(run.actions.size(), c.failingAction);
        const ActionRecord &failing = run.actions[c.failingAction];
        EXPECT_EQ(failing.result, -1);
        for (size_t i = 0; i < run.actions.size(); ++i)
            if (i != c.failingAction) {
                EXPECT_EQ(run.actions[i].result, 0) << "call " << i + 1;
            }
        EXPECT_EQ(run.FunctionsOf(failing), c.calls) << qtest::Describe(run.CallsOf(failing));
        ExpectLogged(run, c.code);
        if (c.stateKept) {
            EXPECT_EQ(failing.stateAfter, failing.stateBefore);
        }
        // Holds for the failed initialisation too. Together with liveAfter being 0 below, it shows
        // that the missing audio info is noticed before anything is allocated.
        EXPECT_EQ(failing.heap.frees, 0u);

        const auto calls = run.CallsOf(failing);
        if (c.code == 135) {
            // Index 3 is PutAudio in both refused-output rows, and the last call is the FreeAudio
            // that follows the log message.
            EXPECT_EQ(calls.back().block, calls[3].block) << "the refused block is released";
        }
        if (c.code == 110) {
            EXPECT_EQ(failing.heap.liveAfter, 0u);
            for (const ActionRecord *exit : run.ActionsOf(ActionExit)) {
                EXPECT_TRUE(run.CallsOf(*exit).empty());
                EXPECT_EQ(exit->heap.frees, 0u);
            }
            // No block was processed, so there is no output to compare.
            continue;
        }
        // With lostBlock 2 and blocks of 1000, frames 1000 to 1999 are cut from the reference. The
        // third block must still match, which requires the refused block to have advanced the
        // state as usual. With lostBlock 0 the full reference is expected.
        auto expected = reference.output;
        if (c.lostBlock)
            expected.erase(expected.begin() + static_cast<long>((c.lostBlock - 1) * c.block),
                           expected.begin() + static_cast<long>(c.lostBlock * c.block));
        EXPECT_TRUE(SameFrames(run.output, expected));
    }
}

TEST_P(Frame, EveryFailedInitialisationReleasesEverything) {
    if (!qtest::heap::Available()) GTEST_SKIP() << "the heap is not watched in this build";
    RunOptions options;
    options.sampleRate = Rate;
    options.exitCalls = 2;  // each exit after the failure frees nothing
    const auto failures = qtest::FailEachInitAllocation(Op(), options);
    // Also keeps size() - 4 below from wrapping around.
    ASSERT_GE(failures.size(), 4u);
    // The block buffers come last, in the order inLeft, inRight, outLeft, outRight.
    for (size_t k = failures.size() - 4; k < failures.size(); ++k) EXPECT_EQ(failures[k].size, BufferBytes);
    qtest::ExpectCleanInitFailures(failures, Source(), Flag());
    // Proves that both exits really took place in each run.
    for (const qtest::InitFailure &failure : failures) EXPECT_EQ(failure.run.ActionsOf(ActionExit).size(), 2u);
}

TEST_P(Frame, ExitFreesEachBlockOnceAndASecondExitNothing) {
    RunOptions options;
    options.exitCalls = 2;
    const auto run = Run(qtest::RandomFrames(5000, 29), options);
    ASSERT_EQ(run.initResult, 0);
    const auto exits = run.ActionsOf(ActionExit);
    ASSERT_EQ(exits.size(), 2u);
    EXPECT_EQ(exits[0]->result, 0);
    EXPECT_EQ(exits[1]->result, 0);
    if (qtest::heap::Available()) {
        // At least the four block buffers are live after initialisation; operators may hold more,
        // as the fixture does with its two tables.
        EXPECT_GE(run.actions[0].heap.liveAfter, 4u);
        // The first exit must free exactly as many blocks as the initialisation left live, and the
        // second none.
        EXPECT_EQ(exits[0]->heap.frees, run.actions[0].heap.liveAfter);
        EXPECT_EQ(exits[0]->heap.liveAfter, 0u);
        EXPECT_EQ(exits[1]->heap.frees, 0u);
    }
    // Outside the condition above, so it is checked even where the heap is not watched.
    EXPECT_TRUE(run.faults.empty());  // no double free
}

}  // namespace
