// quadfx against deliverables that misbehave (misbehaving_op.cpp): it reads
// no more of a descriptor than its limits allow, refuses what it cannot use
// with one line and a non-zero status, never leaves a partial output and
// keeps an existing one as it was, and goes on over a folder of broken
// deliverables.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/support.h"
#include "tests/support/child_process.h"

namespace {

using hosttest::ScratchDir;

constexpr double TimeLimit = 60;  // seconds; a run that takes longer hangs
constexpr uint32_t InputFrames = 300;
const char *const OlderResult = "an older result";

std::string Misbehaving(const std::string &name) { return std::string(QUADFX_MISBEHAVING_DIR) + "/" + name + ".so"; }

qtest::ChildRun Quadfx(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {QUADFX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return qtest::RunChild(argv, TimeLimit);
}

// A refusal: the status, and one line on stderr that names the problem.
void ExpectRefusal(const qtest::ChildRun &run, int status, const std::string &message) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_FALSE(run.Crashed()) << run.err;
    EXPECT_EQ(run.exitCode, status) << run.Describe() << ": " << run.err;
    EXPECT_EQ(run.err.rfind("quadfx: error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// A scratch folder holding the input, and a run of `process` in it twice:
// once with no output yet and once over an existing one.
class MisbehavingRun : public testing::Test {
protected:
    void SetUp() override { hosttest::WriteShorts(In(), hosttest::Noise(InputFrames, 1), 2, 8000); }
    std::string In() const { return dir / "in.wav"; }
    std::string Out() const { return dir / "out.wav"; }

    std::vector<std::string> Process(const std::string &op, const std::vector<std::string> &extra = {}) const {
        std::vector<std::string> args = {"process", op, In(), Out(), "--block", "100", "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Both runs; after each the folder is as it was: no output, no
    // temporary file, the older output untouched.
    void ExpectProcessRefused(const std::vector<std::string> &args, int status, const std::string &message) {
        const auto before = dir.Files();
        ExpectRefusal(Quadfx(args), status, message);
        EXPECT_EQ(dir.Files(), before);
        hosttest::WriteBytes(Out(), OlderResult);
        const auto kept = dir.Files();
        ExpectRefusal(Quadfx(args), status, message);
        EXPECT_EQ(dir.Files(), kept);
        EXPECT_EQ(hosttest::ReadBytes(Out()), OlderResult);
        std::remove(Out().c_str());
    }

    ScratchDir dir;
};

// ---- descriptors and gadgets quadfx cannot use -------------------------------------

struct LoadRefusal {
    const char *deliverable;
    const char *message;  // part of the one-line error
};

const LoadRefusal kLoadRefusals[] = {
    // The 65th word lies on an inaccessible page: reading it would be a
    // fault or an "unreadable" refusal, not this one.
    {"guarded_descriptor", "descriptor has no terminating 0 within 64 words"},
    {"null_descriptor", "descriptor is missing"},
    {"endless_version", "version text has no end within 256 bytes"},
    {"endless_choice", "gadget 1: entry list has no end within 64 ids"},
    {"unknown_kind", "gadget 1 has unknown kind 7"},
    {"size_zero", "instance size of 0 bytes"},
    {"size_3gib", "asks for 3221225472 bytes per instance"},
    {"size_1tib", "asks for 1099511627776 bytes per instance"},
};

void PrintTo(const LoadRefusal &c, std::ostream *os) { *os << c.deliverable; }

class LoadRefusals : public MisbehavingRun, public testing::WithParamInterface<LoadRefusal> {};

INSTANTIATE_TEST_SUITE_P(Misbehaving, LoadRefusals, testing::ValuesIn(kLoadRefusals),
                         [](const auto &info) { return std::string(info.param.deliverable); });

TEST_P(LoadRefusals, InfoAndProcessRefuseWithOneLine) {
    const LoadRefusal &c = GetParam();
    const auto info = Quadfx({"info", Misbehaving(c.deliverable)});
    ExpectRefusal(info, 1, c.message);
    EXPECT_EQ(info.out, "");
    ExpectProcessRefused(Process(Misbehaving(c.deliverable)), 1, c.message);
}

// ---- an action that fails -------------------------------------------------------------

struct ActionFailure {
    const char *deliverable;
    const char *message;
};

// An exit cannot fail: one that does has broken its contract, and the run
// fails like a failed block, its output not to be trusted.
const ActionFailure kActionFailures[] = {
    {"fails_init", "fails_init failed to start"},
    {"fails_block", "fails_block failed on the block at frame 100"},
    {"fails_exit", "fails_exit failed to end its instance"},
};

void PrintTo(const ActionFailure &c, std::ostream *os) { *os << c.deliverable; }

class ActionFailures : public MisbehavingRun, public testing::WithParamInterface<ActionFailure> {};

INSTANTIATE_TEST_SUITE_P(Misbehaving, ActionFailures, testing::ValuesIn(kActionFailures),
                         [](const auto &info) { return std::string(info.param.deliverable); });

TEST_P(ActionFailures, RunFailsWithOneLineAndNoOutput) {
    const ActionFailure &c = GetParam();
    ExpectProcessRefused(Process(Misbehaving(c.deliverable)), 1, c.message);
}

// ---- a crash ------------------------------------------------------------------------------

// The second block dies of SIGSEGV (a sanitizer build reports it and
// exits): the first block is in the temporary file by then, and the target
// must never see it.
TEST_F(MisbehavingRun, CrashInABlockLeavesTheTargetAlone) {
    const auto args = Process(Misbehaving("crashes_block"));
    const auto before = dir.Files();
    const auto fresh = Quadfx(args);
    EXPECT_TRUE(fresh.Crashed()) << fresh.Describe() << ": " << fresh.err;
    EXPECT_TRUE(fresh.signal == SIGSEGV || fresh.exitCode != 0) << fresh.Describe();
    const auto afterFresh = dir.Files();
    EXPECT_EQ(std::count(afterFresh.begin(), afterFresh.end(), "out.wav"), 0);

    hosttest::WriteBytes(Out(), OlderResult);
    const auto crashed = Quadfx(args);
    EXPECT_TRUE(crashed.Crashed()) << crashed.Describe() << ": " << crashed.err;
    EXPECT_EQ(hosttest::ReadBytes(Out()), OlderResult);

    // Nothing else stays behind either: quadfx removes its temporary output
    // before it dies of the signal.
    EXPECT_EQ(afterFresh, before);
    std::vector<std::string> left = dir.Files();
    left.erase(std::remove(left.begin(), left.end(), "out.wav"), left.end());
    EXPECT_EQ(left, before);
}

// ---- what quadfx can use ------------------------------------------------------------------

// Slot 1 empty and the slider in slot 2: quadfx shows it as setting 2 and
// passes its value on; there is no setting 1.
TEST_F(MisbehavingRun, GadgetAfterAnEmptySlotKeepsItsSlotNumber) {
    const auto info = Quadfx({"info", Misbehaving("null_slot")});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("\n  2  "), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("\n  1  "), std::string::npos) << info.out;

    ExpectProcessRefused(Process(Misbehaving("null_slot"), {"--set", "1=7"}), 2, "has no setting '1'");

    const auto run = Quadfx(Process(Misbehaving("null_slot"), {"--set", "2=7"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const hosttest::Sound in = hosttest::ReadSound(In());
    const hosttest::Sound out = hosttest::ReadSound(Out());
    ASSERT_EQ(out.samples.size(), in.samples.size());
    for (size_t i = 0; i < in.samples.size(); ++i)
        ASSERT_EQ(out.samples[i], std::min(in.samples[i] + 7, 32767)) << "sample " << i;
}

// `list` over a folder of them all: every one is listed, the broken ones
// with the reason they cannot be used, and the listing itself succeeds.
TEST(MisbehavingFolder, ListNamesEachAndGoesOn) {
    const auto run = Quadfx({"--plugin-dir", QUADFX_MISBEHAVING_DIR, "list"});
    EXPECT_EQ(run.exitCode, 0) << run.Describe() << ": " << run.err;
    std::map<std::string, std::string> lines;  // by the name that starts each
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);) lines[line.substr(0, line.find(' '))] = line;
    for (const LoadRefusal &c : kLoadRefusals) {
        ASSERT_TRUE(lines.count(c.deliverable)) << c.deliverable << "\n" << run.out;
        EXPECT_NE(lines[c.deliverable].find("(cannot be used: "), std::string::npos) << lines[c.deliverable];
        EXPECT_NE(lines[c.deliverable].find(c.message), std::string::npos) << lines[c.deliverable];
    }
    ASSERT_TRUE(lines.count("well_behaved")) << run.out;
    EXPECT_EQ(lines["well_behaved"].find("cannot be used"), std::string::npos) << lines["well_behaved"];
}

}  // namespace
