// Many files at once: parallel instances give the same bytes as one after
// the other, a failing file does not stop the rest, and --seed makes random
// runs repeat file by file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/host/support.h"

namespace fs = std::filesystem;
using hosttest::Quadfx;
using hosttest::ReadBytes;

namespace {

// Each test starts from eight stereo files take0.wav to take7.wav and empty folders a, b and c,
// then changes the input list where it needs to and lets Args build the command line. The outputs
// land in one of the three folders, so results of different runs can be compared by file name.
class Batch : public testing::Test {
protected:
    void SetUp() override {
        // Lengths run from 1000 frames to 1000 + 3777 * 7 = 27439, and each file has its own seed,
        // so a parallel run that mixed up two files would show in the bytes.
        for (int i = 0; i < 8; ++i) {
            const std::string name = "take" + std::to_string(i) + ".wav";
            hosttest::WriteShorts(dir / name, hosttest::Noise(1000 + 3777 * i, 20 + i), 2, 44100);
            inputs.push_back(dir / name);
        }
        for (const char *sub : {"a", "b", "c"}) fs::create_directory(dir / sub);
    }
    // The order is head, --out-dir, the inputs, then tail, so options in the tail are parsed after
    // the file names. It reads inputs at the time of the call: paths a test adds must be in place
    // before.
    std::vector<std::string> Args(std::vector<std::string> head, const std::string &outDir,
                                  std::vector<std::string> tail = {}) const {
        head.insert(head.end(), {"--out-dir", outDir});
        head.insert(head.end(), inputs.begin(), inputs.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }
    hosttest::ScratchDir dir;
    std::vector<std::string> inputs;
};

// Every deterministic deliverable that is built (all but the random
// panner), with its defaults, besides the cases with settings.
struct BatchCase {
    std::string op;
    std::vector<std::string> settings;
};

std::vector<BatchCase> DeterministicCases() {
    std::vector<BatchCase> cases = {{"quadspread", {"--set", "1=-70"}}, {hosttest::Fixture("good"), {"--set", "1=1"}}};
    std::vector<std::string> built;
    // The folder is read at run time, so a newly built operator joins the comparison without an
    // edit here. Its order is unspecified, hence the sort below.
    for (const auto &entry : fs::directory_iterator(QUADFX_PLUGIN_DIR)) {
        const std::string name = entry.path().stem();
        // rfind with position 0 is a prefix test. quadwander is left out because its output
        // depends on random numbers and two unseeded runs need not agree.
        if (entry.path().extension() == ".so" && name.rfind("quad", 0) == 0 && name != "quadwander")
            built.push_back(name);
    }
    std::sort(built.begin(), built.end());
    for (const auto &name : built) cases.push_back({name, {}});
    return cases;
}

TEST_F(Batch, ParallelOutputIsBitIdenticalToSerial) {
    for (const auto &c : DeterministicCases()) {
        std::vector<std::string> head = {"process", c.op};
        head.insert(head.end(), c.settings.begin(), c.settings.end());
        // With blocks of 1000 frames take0 is exactly one block, while take1 with 4777 frames ends
        // in a partial block of 777.
        const auto serial = Quadfx(Args(head, dir / "a", {"--jobs", "1", "--block", "1000"}));
        const auto parallel = Quadfx(Args(head, dir / "b", {"--jobs", "8", "--block", "1000"}));
        ASSERT_EQ(serial.status, 0) << serial.err;
        ASSERT_EQ(parallel.status, 0) << parallel.err;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::string name = fs::path(inputs[i]).filename();
            // Without this check two empty results would compare equal and pass.
            ASSERT_FALSE(ReadBytes(dir / ("a/" + name)).empty()) << name;
            EXPECT_EQ(ReadBytes(dir / ("b/" + name)), ReadBytes(dir / ("a/" + name))) << c.op << " " << name;
        }
        // And both as a run of that file alone.
        std::vector<std::string> single = head;
        // This run has neither --jobs nor --block, so equality also shows that the bytes don't
        // depend on the block size.
        single.insert(single.end(), {inputs[3], dir / "c/alone.wav"});
        ASSERT_EQ(Quadfx(single).status, 0) << c.op;
        EXPECT_EQ(ReadBytes(dir / "c/alone.wav"), ReadBytes(dir / "b/take3.wav")) << c.op;
    }
}

TEST_F(Batch, AFailingFileIsReportedAndTheOthersGoOn) {
    // The missing file goes third, so files queued after a failure are covered too; the unreadable
    // one comes last.
    inputs.insert(inputs.begin() + 2, dir / "missing.wav");
    hosttest::WriteBytes(dir / "noise.wav", "not a sound");
    inputs.push_back(dir / "noise.wav");
    const auto r = Quadfx(Args({"process", "quadspread"}, dir / "a", {"--jobs", "4"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir / "missing.wav"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir / "noise.wav"), std::string::npos) << r.err;
    // One line for each of the two failing files, and nothing about the others.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    std::vector<std::string> written;
    for (const auto &e : fs::directory_iterator(dir / "a")) written.push_back(e.path().filename());
    std::sort(written.begin(), written.end());
    // The exact list also rules out partial or temporary files left by the two failures.
    EXPECT_EQ(written, (std::vector<std::string>{"take0.wav", "take1.wav", "take2.wav", "take3.wav",
                                                 "take4.wav", "take5.wav", "take6.wav", "take7.wav"}));
}

TEST_F(Batch, RefusesCollidingNamesAndAMissingFolder) {
    fs::create_directory(dir / "other");
    fs::copy_file(inputs[0], dir / "other/take0.wav");
    // The folder part is dropped when output names are made, so both take0.wav inputs would map to
    // a/take0.wav. The empty folder below shows the refusal comes before any file is written.
    inputs.push_back(dir / "other/take0.wav");
    const auto colliding = Quadfx(Args({"process", "quadspread"}, dir / "a"));
    EXPECT_EQ(colliding.status, 2);
    EXPECT_NE(colliding.err.find("both be written to"), std::string::npos) << colliding.err;
    EXPECT_TRUE(fs::is_empty(dir / "a"));

    const auto missing = Quadfx(Args({"process", "quadspread"}, dir / "none"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("is not a folder"), std::string::npos) << missing.err;
}

// The fixture writes rand() to the left channel: with --seed every file of
// a batch equals a run of it alone with that seed, however many jobs asked.
TEST_F(Batch, SeedRunsEachFileFromThatSeed) {
    const std::string random = hosttest::Fixture("random");
    const auto r = Quadfx(Args({"process", random, "--seed", "9"}, dir / "a", {"--jobs", "8"}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string name = fs::path(inputs[i]).filename();
        // alone.wav is overwritten in each round, so it has to be compared before the next run.
        ASSERT_EQ(Quadfx({"process", random, inputs[i], dir / "c/alone.wav", "--seed", "9"}).status, 0);
        EXPECT_EQ(ReadBytes(dir / ("a/" + name)), ReadBytes(dir / "c/alone.wav")) << name;
    }
}

}  // namespace
