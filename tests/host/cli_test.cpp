// The quadfx command line on real files: what it writes, what it refuses,
// and that a failed or interrupted run leaves no output behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/host/support.h"

namespace fs = std::filesystem;
using hosttest::Quadfx;
using hosttest::ReadSound;
using hosttest::ScratchDir;

namespace {

// Takes an int because the difference of two 16-bit samples can need 17 bits: 32767 - (-32768) is
// 65535, which saturates to 32767, and the reverse, -65535, to -32768. A plain cast to int16_t
// would wrap instead.
int16_t Clamp16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// A 16-bit stereo input of 800 noise frames at 8000 Hz in a scratch folder.
class WithInput : public testing::Test {
protected:
    // Runs before each test, on a fresh fixture object with its own folder. The values are
    // interleaved, left at 2 * f and right at 2 * f + 1. A test that edits input afterwards must
    // write the file again, or the command reads the old samples.
    void SetUp() override {
        input = hosttest::Noise(800, 3);
        hosttest::WriteShorts(in(), input, 2, 8000);
    }
    std::string in() const { return dir / "in.wav"; }
    std::string out() const { return dir / "out.wav"; }
    ScratchDir dir;
    std::vector<int16_t> input;
};

// ---- quadspread end to end ---------------------------------------------------

TEST_F(WithInput, QuadspreadWidestGivesTheClampedDifferences) {
    // Extremes first, then the noise.
    const int16_t extremes[] = {32767, -32768, -32768, 32767, 0, 0, 100, 300, -5, -5, 32767, 32767};
    // Replaces the first six frames. The pair 32767, -32768 drives both outputs past the 16-bit
    // range in opposite directions, 100, 300 gives -200 and 200, and equal pairs such as -5, -5
    // must cancel to 0.
    std::copy(std::begin(extremes), std::end(extremes), input.begin());
    hosttest::WriteShorts(in(), input, 2, 8000);
    // Setting 1 is addressed by its slot number here; it is Crossfeed, and -100 is the lowest
    // value it accepts. At that value each output is its own channel minus the other.
    const auto r = Quadfx({"process", "quadspread", in(), out(), "--set", "1=-100"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto o = ReadSound(out());
    ASSERT_EQ(o.frames(), 800u);
    EXPECT_EQ(o.channels, 2);
    EXPECT_EQ(o.rate, 8000);
    for (size_t f = 0; f < 800; ++f) {
        const int l = input[2 * f], rr = input[2 * f + 1];
        ASSERT_EQ(o.at(f, 0), Clamp16(l - rr)) << f;
        ASSERT_EQ(o.at(f, 1), Clamp16(rr - l)) << f;
    }
}

// The block size is the host's choice; it must not change a sample.
TEST_F(WithInput, BlockSizeDoesNotChangeTheResult) {
    // The fixture delays by ten frames, so it has to carry samples over from one call to the next.
    // 4096 and 100000 exceed the 800-frame file, 800 fits it exactly, 799 leaves one frame over,
    // 37 leaves a last block of 23 (21 * 37 is 777), and 1 makes each block shorter than the
    // delay.
    std::string reference;
    for (const char *block : {"4096", "1", "37", "799", "800", "100000"}) {
        const auto r = Quadfx({"process", hosttest::Fixture("good"), in(), out(), "--block", block});
        ASSERT_EQ(r.status, 0) << block << ": " << r.err;
        const std::string bytes = hosttest::ReadBytes(out());
        // The first run becomes the reference, so its own comparison holds trivially; the later
        // sizes are compared with it byte for byte, file header included.
        if (reference.empty()) reference = bytes;
        EXPECT_EQ(bytes, reference) << block;
    }
}

// A mono sample m arrives as left = right = m, so each output is m plus m times Crossfeed / 100: a
// factor of 1.0 at 0 and 1.5 at 50. The output file has two channels although the input has one.
// The two spellings of the name also show that its case is ignored.
TEST(MonoInput, FeedsBothChannels) {
    ScratchDir dir;
    std::vector<int16_t> mono = {1000, -3, 30000, -32768, 7};
    hosttest::WriteShorts(dir / "in.wav", mono, 1, 44100);
    for (const auto &[setting, factor] : {std::pair{"Crossfeed=0", 1.0}, std::pair{"crossfeed=50", 1.5}}) {
        const auto r = Quadfx({"process", "quadspread", dir / "in.wav", dir / "out.wav", "--set", setting});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto o = ReadSound(dir / "out.wav");
        ASSERT_EQ(o.channels, 2);
        ASSERT_EQ(o.frames(), mono.size());
        for (size_t f = 0; f < mono.size(); ++f) {
            // The cast drops the fraction towards zero before clamping: -3 * 1.5 is -4.5 and
            // becomes -4, 7 * 1.5 is 10.5 and becomes 10, and 30000 * 1.5 is 45000 and saturates
            // at 32767.
            const auto expected = Clamp16(static_cast<int>(mono[f] * factor));
            EXPECT_EQ(o.at(f, 0), expected) << setting << " frame " << f;
            EXPECT_EQ(o.at(f, 1), expected) << setting << " frame " << f;
        }
    }
}

// ---- span and tail -------------------------------------------------------------

TEST_F(WithInput, SpanProcessesOnlyItsPartAndCopiesTheRest) {
    // Three spellings of one span: at 8000 Hz 0.0125 s is frame 100 and 0.0375 s is frame 300. The
    // last one mixes seconds and frames to show that each end is parsed on its own.
    for (const char *span : {"100smp:300smp", "0.0125:0.0375", "0.0125:300smp"}) {
        const auto r = Quadfx({"process", "quadspread", in(), out(), "--set", "1=-100", "--span", span});
        ASSERT_EQ(r.status, 0) << span << ": " << r.err;
        const auto o = ReadSound(out());
        ASSERT_EQ(o.frames(), 800u) << span;
        for (size_t f = 0; f < 800; ++f) {
            const int l = input[2 * f], rr = input[2 * f + 1];
            // The span is half-open: frame 100 is processed and frame 300 is already copied.
            // Copied frames must equal the input exactly, with no arithmetic applied.
            const bool inside = f >= 100 && f < 300;
            ASSERT_EQ(o.at(f, 0), inside ? Clamp16(l - rr) : l) << span << " frame " << f;
            ASSERT_EQ(o.at(f, 1), inside ? Clamp16(rr - l) : rr) << span << " frame " << f;
        }
    }
}

// The fixture delays by ten frames, so its output runs on for ten frames
// after its input: inside the file the tail is mixed into what follows the
// span; at the end of the file it lengthens the file.
TEST_F(WithInput, TailIsMixedIntoTheRestOrAppended) {
    // Ten frames at 8000 Hz are 0.00125 s. std::to_string keeps six decimals and gives 0.001250,
    // so no part of a frame is lost in the text.
    const double tail = 10.0 / 8000;
    const std::string tailText = std::to_string(tail);
    // The processed span runs from start up to but not including end; frames is the length
    // expected of the whole output file.
    struct Case {
        const char *span;
        size_t start, end, frames;
    };
    // The first span ends inside the file, so the length stays 800. The second has no end given
    // and runs to frame 800, so its ten tail frames make 810.
    for (const Case c : {Case{"100smp:300smp", 100, 300, 800}, Case{"700smp:", 700, 800, 810}}) {
        // A block of 7 is shorter than the ten-frame delay, so the tail needs more than one block,
        // and the 200-frame span does not divide evenly into blocks either.
        const auto r = Quadfx({"process", hosttest::Fixture("good"), in(), out(), "--span", c.span,
                               "--tail", tailText, "--block", "7"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto o = ReadSound(out());
        ASSERT_EQ(o.frames(), c.frames) << c.span;
        for (size_t f = 0; f < c.frames; ++f)
            for (int ch = 0; ch < 2; ++ch) {
                // The dry part is the untouched input outside the span, and silence inside it or
                // past the input's last frame.
                const int dry = f < c.start || f >= c.end ? (f < 800 ? input[2 * f + ch] : 0) : 0;
                // The wet part is the span's input moved ten frames later. For the span 100 to
                // 300, frames 100 to 109 are silent and frames 300 to 309 hold the sum of the
                // copied input and the tail. For 700 to 800, frames 800 to 809 hold input frames
                // 790 to 799 alone.
                const int wet = f >= c.start + 10 && f < c.end + 10 ? input[2 * (f - 10) + ch] : 0;
                ASSERT_EQ(o.at(f, ch), Clamp16(dry + wet)) << c.span << " frame " << f << " channel " << ch;
            }
    }
}

// An operator that never releases its input blocks: the host takes them
// back after each call, says so, and the audio is right.
TEST_F(WithInput, BlocksAnOperatorKeepsAreTakenBack) {
    // Both runs use the same block size, so the files can be compared byte for byte. The good
    // fixture supplies the expected audio.
    const auto good = Quadfx({"process", hosttest::Fixture("good"), in(), dir / "good.wav", "--block", "10"});
    const auto leaky = Quadfx({"process", hosttest::Fixture("leaky"), in(), out(), "--block", "10"});
    ASSERT_EQ(good.status, 0) << good.err;
    ASSERT_EQ(leaky.status, 0) << leaky.err;
    // 800 frames in blocks of 10 are 80 calls, and the count reported is one kept block for each.
    // The run still ends with status 0, so this is a notice and not a failure.
    EXPECT_NE(leaky.err.find("kept 80 host blocks"), std::string::npos) << leaky.err;
    EXPECT_EQ(hosttest::ReadBytes(out()), hosttest::ReadBytes(dir / "good.wav"));
}

// ---- settings, seeds, containers, list and info --------------------------------

TEST_F(WithInput, ChoiceTakesEntryTextOrIndex) {
    // The setting can be named by label in any case or by slot number, and the entry by its text
    // in any case or by its index. All four mean Clockwise, which is entry 1 and not the default,
    // so a setting that was ignored would leave the channels unswapped.
    for (const char *setting : {"Direction=clockwise", "direction=CLOCKWISE", "1=1", "Direction=1"}) {
        const auto r = Quadfx({"process", hosttest::Fixture("good"), in(), out(), "--set", setting});
        ASSERT_EQ(r.status, 0) << setting << ": " << r.err;
        const auto o = ReadSound(out());
        // Starts at frame 10 because earlier frames come before any delayed input.
        for (size_t f = 10; f < 800; ++f) {  // swapped and delayed
            ASSERT_EQ(o.at(f, 0), input[2 * (f - 10) + 1]) << setting;
            ASSERT_EQ(o.at(f, 1), input[2 * (f - 10)]) << setting;
        }
    }
}

// Comparing the left channel alone keeps the seed tests to the samples that depend on rand().
std::vector<int16_t> LeftChannel(const hosttest::Sound &s) {
    std::vector<int16_t> left;
    for (size_t f = 0; f < s.frames(); ++f) left.push_back(s.at(f, 0));
    return left;
}

// The fixture puts rand() on the left: a seed repeats a run, the seed a
// run without --seed prints repeats that run.
TEST_F(WithInput, SeedRepeatsARandomRun) {
    // Each call overwrites the same output file and returns its samples before the next call
    // starts, so two results can be compared in one expression. With printed set, it also hands
    // back the summary from standard output.
    auto left = [&](std::vector<std::string> extra, std::string *printed = nullptr) {
        std::vector<std::string> args = {"process", hosttest::Fixture("random"), in(), out()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = Quadfx(args);
        // EXPECT and not ASSERT, since ASSERT returns without a value and this lambda returns a
        // vector.
        EXPECT_EQ(r.status, 0) << r.err;
        if (printed) *printed = r.out;
        return LeftChannel(ReadSound(out()));
    };
    EXPECT_EQ(left({"--seed", "5"}), left({"--seed", "5"}));
    EXPECT_NE(left({"--seed", "5"}), left({"--seed", "6"}));
    std::string summary;
    const auto unseeded = left({}, &summary);
    // The summary must contain the word seed and a space. std::stoul reads the digits five
    // characters on and stops at the first other character, so whatever follows the number does
    // not matter.
    const size_t at = summary.find("seed ");
    ASSERT_NE(at, std::string::npos) << summary;
    const std::string seed = std::to_string(std::stoul(summary.substr(at + 5)));
    EXPECT_EQ(left({"--seed", seed}), unseeded);
}

// The summary names the seed only where the output depends on it.
TEST_F(WithInput, SummaryNamesTheSeedOfRandomOperatorsOnly) {
    const struct {
        std::string op;
        bool named;
    } cases[] = {{"quadspread", false}, {"quadwander", true}, {hosttest::Fixture("random"), true}};
    // All cases pass --seed 3, so accepting the option is separate from reporting it: quadspread
    // takes the seed but its summary must not mention it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        const auto r = Quadfx({"process", c.op, in(), out(), "--seed", "3"});
        if (r.status != 0 && c.op == "quadwander") continue;  // not built
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find(", seed 3") != std::string::npos, c.named) << r.out;
    }
}

// The extension is matched without regard to case, as o.AIF shows, and an unknown or absent one
// falls back to WAV.
TEST_F(WithInput, ContainerFollowsTheExtension) {
    const struct {
        const char *name;
        int major;
    } cases[] = {{"o.wav", SF_FORMAT_WAV}, {"o.flac", SF_FORMAT_FLAC}, {"o.AIF", SF_FORMAT_AIFF},
                 {"o.caf", SF_FORMAT_CAF}, {"o.mystery", SF_FORMAT_WAV}, {"o", SF_FORMAT_WAV}};
    for (const auto &c : cases) {
        // Crossfeed 0 passes the samples through unchanged, so any difference from the input would
        // come from the container or its encoding.
        const auto r = Quadfx({"process", "quadspread", in(), dir / c.name, "--set", "1=0"});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const auto o = ReadSound(dir / c.name);
        // libsndfile packs the container and the sample encoding into one format value; the two
        // masks separate them so that each is checked alone.
        EXPECT_EQ(o.format & SF_FORMAT_TYPEMASK, c.major) << c.name;
        EXPECT_EQ(o.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16) << c.name;
        EXPECT_EQ(o.samples, input) << c.name;
    }
}

TEST(ListAndInfo, ShowOperatorsAndTheirSettings) {
    const auto list = Quadfx({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    // The column spacing, version and date are part of the match, so a change to the list layout
    // or to quadspread's version has to be made here too.
    EXPECT_NE(list.out.find("quadspread       1.1 2018/09/13   widens"), std::string::npos) << list.out;

    const auto spread = Quadfx({"info", "quadspread"});
    ASSERT_EQ(spread.status, 0) << spread.err;
    EXPECT_NE(spread.out.find("1  Crossfeed: -100..100 %, default 50 %"), std::string::npos) << spread.out;

    const auto fixture = Quadfx({"info", hosttest::Fixture("good")});
    ASSERT_EQ(fixture.status, 0) << fixture.err;
    // Each piece is searched for separately, so their order is not checked. Settings count from 1,
    // the entries of a choice from 0.
    for (const char *line : {"1  Direction: one of", "0  Counterclockwise  (default)", "1  Clockwise",
                             "2  Rear level: -20..6 dB, default -1 dB"})
        EXPECT_NE(fixture.out.find(line), std::string::npos) << line << "\n" << fixture.out;
}

// ---- refusals and failures -----------------------------------------------------

struct Refusal {
    const char *name;
    std::vector<std::string> args;  // IN and OUT stand for the input and output paths
    // In the table, 2 goes with a command line that asks for something impossible, and 1 with an
    // input file or operator that turns out unusable once it is opened or run.
    int status;
    const char *message;  // part of the one-line error
};

// Files the refusals read, made beside the good input.
void MakeBadInputs(const ScratchDir &dir) {
    // Must run before the folder listing is taken, or these files would count as leftovers of the
    // command.
    const auto noise = hosttest::Noise(100, 9);
    hosttest::WriteShorts(dir / "96k.wav", noise, 2, 96000);
    hosttest::WriteShorts(dir / "three.wav", std::vector<int16_t>(300, 5), 3, 44100);
    hosttest::WriteBytes(dir / "text.wav", "this is not a sound file\n");
    // 1000 stereo frames are 4000 bytes of samples. Dropping the last 1000 bytes loses 250 frames
    // while the header still promises all 1000.
    hosttest::WriteShorts(dir / "cut.wav", hosttest::Noise(1000, 4), 2, 44100);
    std::string bytes = hosttest::ReadBytes(dir / "cut.wav");
    hosttest::WriteBytes(dir / "cut.wav", bytes.substr(0, bytes.size() - 1000));
    // A cut FLAC stream opens; it ends early while being read.
    hosttest::WriteShorts(dir / "cut.flac", hosttest::Noise(20000, 5), 2, 44100,
                          SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // The first half keeps the stream header, which still announces 20000 frames; the refusal
    // quotes that number.
    bytes = hosttest::ReadBytes(dir / "cut.flac");
    hosttest::WriteBytes(dir / "cut.flac", bytes.substr(0, bytes.size() / 2));
}

// The table is built before any scratch folder exists, so paths are placeholders that Expand fills
// in per test. The expected texts assume the test's input of 300 frames at 8000 Hz: a span of 0:1
// needs 8000 frames, and a tail of 600000 s is 4800000000 frames, above the 32-bit limit of
// 4294967295. With --block 100 the second block starts at frame 100, where block_fails is expected
// to stop. 67108865 is 64 MiB plus one byte.
const Refusal kRefusals[] = {
    {"UnknownOperator", {"process", "quadnothing", "IN", "OUT"}, 2, "unknown operator 'quadnothing'"},
    {"MissingPluginFile", {"process", "./nothing.so", "IN", "OUT"}, 2, "no operator file"},
    {"UnknownGadget", {"process", "quadspread", "IN", "OUT", "--set", "width=3"}, 2, "no setting 'width'"},
    {"UnknownSlot", {"process", "quadspread", "IN", "OUT", "--set", "2=3"}, 2, "no setting '2'"},
    {"UnknownEntry", {"process", "FIXTURE:good", "IN", "OUT", "--set", "Direction=sideways"}, 2,
     "no entry 'sideways'"},
    {"EntryIndexTooLarge", {"process", "FIXTURE:good", "IN", "OUT", "--set", "1=2"}, 2, "no entry '2'"},
    {"ValueAboveRange", {"process", "quadspread", "IN", "OUT", "--set", "1=101"}, 2, "out of range -100..100"},
    {"ValueBelowRange", {"process", "FIXTURE:good", "IN", "OUT", "--set", "2=-21"}, 2, "out of range -20..6"},
    {"ValueNotANumber", {"process", "quadspread", "IN", "OUT", "--set", "1=lots"}, 2, "whole number"},
    {"ValueInHex", {"process", "quadspread", "IN", "OUT", "--set", "1=0x10"}, 2, "not '0x10'"},
    {"SettingWithoutValue", {"process", "quadspread", "IN", "OUT", "--set", "1"}, 2, "NAME=VALUE"},
    {"MissingOut", {"process", "quadspread", "IN"}, 2, "OP IN OUT"},
    {"UnknownOption", {"process", "quadspread", "IN", "OUT", "--loud"}, 2, "--loud"},
    {"BlockZero", {"process", "quadspread", "IN", "OUT", "--block", "0"}, 2, "--block takes"},
    {"SpanPastTheEnd", {"process", "quadspread", "IN", "OUT", "--span", "0:1"}, 2, "past the end"},
    {"SpanEmpty", {"process", "quadspread", "IN", "OUT", "--span", "20smp:20smp"}, 2, "is empty"},
    {"TailPast32Bits", {"process", "quadspread", "IN", "OUT", "--tail", "600000"}, 2, "--tail 600000 is too long"},
    {"TailFarPast32Bits", {"process", "quadspread", "IN", "OUT", "--tail", "1e9"}, 2, "--tail 1000000000 is too long"},
    {"NegativeTail", {"process", "quadspread", "IN", "OUT", "--tail", "-1"}, 2, "--tail"},
    {"ContainerWithoutPcm", {"process", "quadspread", "IN", "DIR/out.ogg"}, 2, "cannot hold 16-bit PCM"},
    {"OutFolderMissing", {"process", "quadspread", "IN", "DIR/none/out.wav"}, 2, "does not exist"},
    {"MissingInput", {"process", "quadspread", "DIR/none.wav", "OUT"}, 1, "cannot read"},
    {"NotASoundFile", {"process", "quadspread", "DIR/text.wav", "OUT"}, 1, "cannot read"},
    {"TruncatedFile", {"process", "quadspread", "DIR/cut.wav", "OUT"}, 1, "truncated"},
    {"TruncatedWhileRead", {"process", "quadspread", "DIR/cut.flac", "OUT"}, 1, "of its 20000 frames (truncated"},
    {"RateAbove16Bits", {"process", "quadspread", "DIR/96k.wav", "OUT"}, 1, "96000 Hz"},
    {"ThreeChannels", {"process", "quadspread", "DIR/three.wav", "OUT"}, 1, "3 channels"},
    {"UnknownGadgetKind", {"process", "FIXTURE:bad_kind", "IN", "OUT"}, 1, "gadget 2 has unknown kind 1"},
    {"InstanceSizeZero", {"process", "FIXTURE:zero_size", "IN", "OUT"}, 1, "instance size of 0"},
    {"InstanceSizeHuge", {"process", "FIXTURE:huge_size", "IN", "OUT"}, 1, "67108865 bytes per instance"},
    {"NoTerminator", {"process", "FIXTURE:no_terminator", "IN", "OUT"}, 1, "no terminating 0 within 64 words"},
    {"NotAnOperator", {"process", "DIR/text.wav.so", "IN", "OUT"}, 1, "cannot load"},
    {"OperatorFailsToStart", {"process", "FIXTURE:init_fails", "IN", "OUT"}, 1,
     "fixture_init_fails failed to start: code 118 (no memory for the left input buffer), logged by src\\fixture"},
    {"OperatorFailsOnABlock", {"process", "FIXTURE:block_fails", "IN", "OUT", "--block", "100"}, 1,
     "failed on the block at frame 100: code 133 (the host gave no output block)"},
    {"OperatorFailsToEnd", {"process", "FIXTURE:exit_fails", "IN", "OUT"}, 1,
     "fixture_exit_fails failed to end its instance without a log code (an exit cannot fail)"},
    {"InfoUnknownOperator", {"info", "quadnothing"}, 2, "unknown operator"},
    // Numbers are decimal, flags take no value, and options go with what they need.
    {"BlockInHex", {"process", "quadspread", "IN", "OUT", "--block", "0x10"}, 2, "not a whole decimal number"},
    {"SeedInHex", {"process", "quadspread", "IN", "OUT", "--seed", "0x10"}, 2, "not a whole decimal number"},
    {"SpanInHex", {"process", "quadspread", "IN", "OUT", "--span", "0x1:"}, 2, "neither seconds"},
    {"TailInHex", {"process", "quadspread", "IN", "OUT", "--tail", "0x10"}, 2, "not a decimal number"},
    {"FlagWithAValue", {"process", "quadspread", "IN", "OUT", "--no-dither=3"}, 2, "no-dither"},
    {"JobsWithoutOutDir", {"process", "quadspread", "IN", "OUT", "--jobs", "2"}, 2, "--jobs goes with --out-dir"},
    {"DemoShorterThanAFrame", {"demo", "OUT", "--seconds", "1e-9"}, 2, "less than one frame"},
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in failure output;
// without it, it would print the raw bytes of the struct.
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class Refusals : public testing::TestWithParam<Refusal> {};

// Placeholders are recognised as a whole word or by prefix, and everything else passes through.
// DIR/cut.wav becomes cut.wav in the scratch folder, and FIXTURE:bad_kind the path of that
// fixture. rfind with position 0 tests for a prefix without searching further.
std::vector<std::string> Expand(const std::vector<std::string> &args, const ScratchDir &dir,
                                const std::string &out) {
    std::vector<std::string> expanded;
    for (const std::string &a : args) {
        if (a == "IN") expanded.push_back(dir / "in.wav");
        else if (a == "OUT") expanded.push_back(out);
        else if (a.rfind("DIR/", 0) == 0) expanded.push_back(dir / a.substr(4));
        else if (a.rfind("FIXTURE:", 0) == 0) expanded.push_back(hosttest::Fixture(a.substr(8)));
        else expanded.push_back(a);
    }
    return expanded;
}

// Each refusal: its status, one line naming the problem, and the folder as
// it was, both with no output yet and with an output that must survive.
TEST_P(Refusals, ExitWithOneLineAndLeaveNoOutput) {
    const Refusal &c = GetParam();
    ScratchDir dir;
    hosttest::WriteShorts(dir / "in.wav", hosttest::Noise(300, 1), 2, 8000);
    MakeBadInputs(dir);
    hosttest::WriteBytes(dir / "text.wav.so", "not an ELF file");
    // Taken after the last input is written and before the first run, so any temporary file the
    // command leaves behind shows up as a difference.
    const auto before = dir.Files();

    const auto fresh = Quadfx(Expand(c.args, dir, dir / "out.wav"));
    EXPECT_EQ(fresh.status, c.status) << fresh.err;
    EXPECT_NE(fresh.err.find(c.message), std::string::npos) << fresh.err;
    // Exactly one newline means the message is a single finished line, with no usage text or
    // second error after it.
    EXPECT_EQ(std::count(fresh.err.begin(), fresh.err.end(), '\n'), 1) << fresh.err;
    EXPECT_EQ(dir.Files(), before);

    // The second run starts with an output already in place. A command that opened or truncated
    // OUT before finding the problem would pass the first run's listing if it cleaned up, but
    // would lose this content.
    hosttest::WriteBytes(dir / "out.wav", "an older result");
    const auto kept = Quadfx(Expand(c.args, dir, dir / "out.wav"));
    EXPECT_EQ(kept.status, c.status) << kept.err;
    EXPECT_EQ(hosttest::ReadBytes(dir / "out.wav"), "an older result");
}

// The row's name becomes the last part of the test name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cli, Refusals, testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// OUT may not be IN, however it is spelled.
TEST_F(WithInput, OutputMayNotBeTheInput) {
    // The folder must exist for sub/../in.wav to resolve, and the link has a different name
    // altogether, so comparing path strings would not be enough to recognise the input.
    fs::create_directory(dir / "sub");
    fs::create_symlink(in(), dir / "link.wav");
    const std::string before = hosttest::ReadBytes(in());
    for (const std::string &spelling : {in(), dir / "./in.wav", dir / "sub/../in.wav", dir / "link.wav",
                                        dir / ".//sub/..//in.wav"}) {
        const auto r = Quadfx({"process", "quadspread", in(), spelling});
        EXPECT_EQ(r.status, 2) << spelling;
        EXPECT_NE(r.err.find("is the input file"), std::string::npos) << r.err;
        EXPECT_EQ(hosttest::ReadBytes(in()), before) << spelling;
    }
    // From the input's own folder with a relative name.
    const auto here = fs::current_path();
    // The child inherits the working directory, which is how the relative names reach the input.
    // It is a property of the whole test process, so it is restored right after the run and before
    // any check.
    fs::current_path(dir.path);
    const auto r = Quadfx({"process", "quadspread", "in.wav", "./in.wav"});
    fs::current_path(here);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(hosttest::ReadBytes(in()), before);
}

// An interrupt in the middle of a run, or a crash of the operator, removes
// the temporary file and leaves an existing output as it was.
TEST_F(WithInput, InterruptedOrCrashedRunLeavesNothingBehind) {
    const struct {
        const char *fixture;
        int signal;
        bool sent;  // sent by the test once the run is under way, else the operator's own
    } cases[] = {{"slow", SIGTERM, true}, {"slow", SIGINT, true}, {"slow", SIGHUP, true},
                 {"crashes", SIGSEGV, false}};
    hosttest::WriteBytes(out(), "an older result");
    const auto before = dir.Files();
    for (const auto &c : cases) {
        const pid_t pid = fork();
        if (pid == 0) {
            // From here to execl this is the child. Its output goes to /dev/null so that the
            // expected error messages do not clutter the test log.
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(QUADFX_BIN, QUADFX_BIN, "process", hosttest::Fixture(c.fixture).c_str(), in().c_str(),
                  out().c_str(), "--block", "10", static_cast<char *>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and the flushing of
            // buffers copied from the test process, which exit would run a second time in the
            // child.
            _exit(127);
        }
        if (c.sent) {
            // Wait until the output is open (unnamed or not, a file in the
            // folder other than the input), then interrupt.
            auto writing = [&] {
                // The error_code overloads are used because a descriptor can close between being
                // listed and being read. The link then reads as an empty path, which does not
                // match the folder.
                std::error_code ec;
                for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
                    const std::string to = fs::read_symlink(fd.path(), ec).string();
                    // Linux shows an unnamed temporary file under its folder's path too, so the
                    // prefix matches both kinds. The input is left out because it is open as well
                    // and says nothing about the output.
                    if (to.rfind(dir.path + "/", 0) == 0 && to != in()) return true;
                }
                return false;
            };
            bool started = false;
            // Polls for at most 500 * 10 ms, about five seconds. If the output never appears the
            // test records a failure but goes on to send the signal and reap the child.
            for (int i = 0; i < 500 && !started; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                started = writing();
            }
            EXPECT_TRUE(started) << c.signal;
            kill(pid, c.signal);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A sanitizer build reports a crash and exits instead of dying of it.
        const bool ended = WIFSIGNALED(status) ? WTERMSIG(status) == c.signal
                                               : !c.sent && WEXITSTATUS(status) != 0;
        // An interrupted run must die of the very signal it was sent, so that a calling shell sees
        // the interrupt; exiting with a code, even a nonzero one, does not count. Only the crash
        // case may end by a nonzero exit.
        EXPECT_TRUE(ended) << c.fixture << " " << c.signal << " status " << status;
        EXPECT_EQ(dir.Files(), before) << c.fixture << " " << c.signal;
        EXPECT_EQ(hosttest::ReadBytes(out()), "an older result");
    }
}

// Memory stays flat however long the file: fixed buffers, no whole-file
// reads. The long input is written a second at a time so that this process
// stays small: a child's peak counts the memory it was forked with.
TEST(Streaming, MemoryDoesNotGrowWithTheFile) {
    ScratchDir dir;
    const auto second = hosttest::Noise(44100, 2);
    // Writes a file of the given length, replacing the previous one, by repeating the same second
    // of noise, and returns the peak resident memory of the run that processes it.
    auto peak = [&](int seconds) {
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 44100;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *f = sf_open((dir / "in.wav").c_str(), SFM_WRITE, &info);
        for (int s = 0; s < seconds; ++s) sf_writef_short(f, second.data(), 44100);
        sf_close(f);
        const auto r = Quadfx({"process", "quadspread", dir / "in.wav", dir / "out.wav", "--quiet"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.maxRssKb;
    };
    // A second of 16-bit stereo at 44100 Hz is 176400 bytes, so 120 of them are about 21 MB.
    // Taking the difference cancels the memory that any run needs, and the 4096 kB allowed is far
    // less than holding the long file would take.
    const long small = peak(1), large = peak(120);  // 176 kB against 21 MB of audio
    EXPECT_LT(large - small, 4096) << small << " kB against " << large << " kB";
}

}  // namespace
