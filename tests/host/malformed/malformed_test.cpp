// quadfx on input files that are damaged or not what they claim: each gives
// one line of error and status 1 or 2 (never a crash, never a hang, never
// an output file), or, where the damage loses no audio, is read in full.
// The corpus is made here, byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/host/support.h"
#include "tests/support/child_process.h"

namespace {

using hosttest::ScratchDir;

constexpr double TimeLimit = 30;  // seconds; longer is a hang

qtest::ChildRun Quadfx(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {QUADFX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return qtest::RunChild(argv, TimeLimit);
}

// ---- the corpus ---------------------------------------------------------------

void Put16(std::string &s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string &s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
void Put32Big(std::string &s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A RIFF WAVE file of 16-bit PCM whose every header field may be set wrong.
struct Wav {
    uint16_t formatTag = 1;
    uint16_t channels = 2;
    uint32_t rate = 8000;
    uint16_t bits = 16;
    uint32_t frames = 200;
    std::optional<uint16_t> blockAlign;  // default channels * bits / 8
    std::optional<uint32_t> riffSize;    // default the true size
    std::optional<uint32_t> fmtSize;     // default 16
    std::optional<uint32_t> dataSize;    // default the bytes of the frames
    size_t keep = std::string::npos;     // bytes kept of the whole file

    std::string Bytes() const {
        const uint16_t align = blockAlign.value_or(static_cast<uint16_t>(channels * bits / 8));
        const uint32_t audio = frames * (channels * bits / 8);
        std::string s = "RIFF";
        Put32(s, riffSize.value_or(4 + 8 + 16 + 8 + audio));
        s += "WAVEfmt ";
        Put32(s, fmtSize.value_or(16));
        Put16(s, formatTag);
        Put16(s, channels);
        Put32(s, rate);
        Put32(s, rate * align);
        Put16(s, align);
        Put16(s, bits);
        s += "data";
        Put32(s, dataSize.value_or(audio));
        for (uint32_t i = 0; i < audio; ++i) s.push_back(static_cast<char>((i * 37) & 0xFF));
        return s.substr(0, keep);
    }
};

// An AIFF file of 16-bit samples with the given channels and frames; the
// rate is the 80-bit float of its COMM chunk, given as exponent and the
// mantissa's top 32 bits.
std::string Aiff(uint16_t channels, uint32_t frames, uint16_t exponentBits, uint32_t mantissaHigh,
                 size_t keep = std::string::npos) {
    const uint32_t audio = frames * channels * 2;
    std::string s = "FORM";
    Put32Big(s, 4 + 8 + 18 + 8 + 8 + audio);
    s += "AIFFCOMM";
    Put32Big(s, 18);
    s.push_back(static_cast<char>(channels >> 8));
    s.push_back(static_cast<char>(channels & 0xFF));
    Put32Big(s, frames);
    s.push_back(0);
    s.push_back(16);  // bits
    s.push_back(static_cast<char>(exponentBits >> 8));
    s.push_back(static_cast<char>(exponentBits & 0xFF));
    Put32Big(s, mantissaHigh);
    Put32Big(s, 0);
    s += "SSND";
    Put32Big(s, 8 + audio);
    Put32Big(s, 0);
    Put32Big(s, 0);
    for (uint32_t i = 0; i < audio; ++i) s.push_back(static_cast<char>((i * 91) & 0xFF));
    return s.substr(0, keep);
}

std::string Noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    return s;
}

Wav With(void (*change)(Wav &)) {
    Wav w;
    change(w);
    return w;
}

struct Malformed {
    const char *name;
    std::string bytes;
    int64_t readFrames;  // -1: refused; else the frames a run reads and writes
};

std::vector<Malformed> Corpus() {
    const Wav good;
    return {
        // Truncated headers.
        {"Empty", "", -1},
        {"RiffTagOnly", "RIFF", -1},
        {"RiffHeaderOnly", good.Bytes().substr(0, 12), -1},
        {"CutInFormatChunk", good.Bytes().substr(0, 30), -1},
        {"NoDataChunk", good.Bytes().substr(0, 36), -1},
        {"CutInDataChunkHeader", good.Bytes().substr(0, 40), -1},
        {"CutInAudio", good.Bytes().substr(0, 44 + 300), -1},
        // Chunk sizes that do not fit the file.
        {"FormatChunkHuge", With([](Wav &w) { w.fmtSize = 0xFFFFFFF0u; }).Bytes(), -1},
        {"FormatChunkTooShort", With([](Wav &w) { w.fmtSize = 4; }).Bytes(), -1},
        {"DataLengthHuge", With([](Wav &w) { w.dataSize = 0x7FFFFFF0u; }).Bytes(), -1},
        // 0xFFFFFFFF is what a writer to a pipe puts there: the data runs to
        // the end, and is truncated only when it stops inside a frame.
        {"DataLengthAllOnes", With([](Wav &w) { w.dataSize = 0xFFFFFFFFu; }).Bytes(), 200},
        {"DataLengthAllOnesCutInAFrame",
         [] {
             const std::string b = With([](Wav &w) { w.dataSize = 0xFFFFFFFFu; }).Bytes();
             return b.substr(0, b.size() - 1);
         }(),
         -1},
        // The audio is all there, but quadfx trusts no length it cannot check.
        {"RiffLengthHuge", With([](Wav &w) { w.riffSize = 0xFFFFFFF0u; }).Bytes(), -1},
        {"RiffLengthTiny", With([](Wav &w) { w.riffSize = 4; }).Bytes(), 200},
        {"DataLengthOddBytes", With([](Wav &w) { w.dataSize = 200 * 4 - 3; }).Bytes(), 199},  // the partial frame dropped
        // Fields no reader can use.
        {"ZeroChannels", With([](Wav &w) { w.channels = 0; }).Bytes(), -1},
        {"ThreeChannels", With([](Wav &w) { w.channels = 3; }).Bytes(), -1},
        {"EightChannels", With([](Wav &w) { w.channels = 8; }).Bytes(), -1},
        {"ChannelsAllOnes", With([](Wav &w) { w.channels = 0xFFFF; }).Bytes(), -1},
        {"RateZero", With([](Wav &w) { w.rate = 0; }).Bytes(), -1},
        {"Rate65536", With([](Wav &w) { w.rate = 65536; }).Bytes(), -1},
        {"Rate192000", With([](Wav &w) { w.rate = 192000; }).Bytes(), -1},
        {"RateAllOnes", With([](Wav &w) { w.rate = 0xFFFFFFFFu; }).Bytes(), -1},
        {"ZeroBits", With([](Wav &w) { w.bits = 0; }).Bytes(), -1},
        {"BlockAlignZero", With([](Wav &w) { w.blockAlign = 0; }).Bytes(), 200},  // recomputed from the rest
        {"UnknownFormatTag", With([](Wav &w) { w.formatTag = 0x1234; }).Bytes(), -1},
        {"ZeroFrames", With([](Wav &w) { w.frames = 0; }).Bytes(), -1},
        // The other container: its rate is an 80-bit float, 8000 Hz being
        // exponent 0x400B and mantissa 0xFA000000..., 2^27 Hz exponent 0x401A.
        {"AiffCutInAudio", Aiff(2, 200, 0x400B, 0xFA000000u, 54 + 100), -1},
        {"AiffZeroChannels", Aiff(0, 200, 0x400B, 0xFA000000u), -1},
        {"AiffRateHuge", Aiff(2, 200, 0x401A, 0x80000000u), -1},
        // Not audio at all.
        {"Text", "this is not a sound file\n", -1},
        {"RandomBytes", Noise(4096, 7), -1},
        {"RiffOfAnotherKind", "RIFF\x04\x00\x00\x00" "AVI LIST" + Noise(64, 3), -1},
    };
}

void PrintTo(const Malformed &m, std::ostream *os) { *os << m.name; }

class MalformedInput : public testing::TestWithParam<Malformed> {
protected:
    std::string In() const { return dir / "in.wav"; }
    std::string Out() const { return dir / "out.wav"; }
    ScratchDir dir;
};

INSTANTIATE_TEST_SUITE_P(Corpus, MalformedInput, testing::ValuesIn(Corpus()),
                         [](const auto &info) { return std::string(info.param.name); });

// A refusal names the input on one line and leaves the folder as it was,
// an existing output included; an input whose damage costs no audio is
// processed in full.
TEST_P(MalformedInput, IsRefusedWithOneLineOrReadInFull) {
    const Malformed &m = GetParam();
    hosttest::WriteBytes(In(), m.bytes);
    const auto before = dir.Files();
    const auto run = Quadfx({"process", "quadspread", In(), Out(), "--quiet"});
    ASSERT_FALSE(run.timedOut);
    ASSERT_FALSE(run.Crashed()) << run.Describe() << ": " << run.err;
    if (m.readFrames >= 0) {
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(hosttest::ReadSound(Out()).frames(), static_cast<size_t>(m.readFrames));
        return;
    }
    EXPECT_TRUE(run.exitCode == 1 || run.exitCode == 2) << run.Describe();
    EXPECT_EQ(run.err.rfind("quadfx: error: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(In()), std::string::npos) << "the error does not name the file: " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(dir.Files(), before);

    hosttest::WriteBytes(Out(), "an older result");
    const auto kept = Quadfx({"process", "quadspread", In(), Out(), "--quiet"});
    EXPECT_EQ(kept.exitCode, run.exitCode) << kept.err;
    EXPECT_EQ(hosttest::ReadBytes(Out()), "an older result");
}

// The whole corpus in one batch beside a good file: the good one is
// processed, each damaged one is reported and leaves no output, and the
// batch fails.
TEST(MalformedBatch, GoodFileIsProcessedAndEachDamagedOneReported) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "in");
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> args = {"process", "quadspread", "--out-dir", dir / "out", "--quiet", "--jobs", "4"};
    hosttest::WriteShorts(dir / "in/good.wav", hosttest::Noise(500, 5), 2, 8000);
    args.push_back(dir / "in/good.wav");
    size_t refused = 0;
    for (const Malformed &m : Corpus()) {
        if (m.readFrames >= 0) continue;
        const std::string path = dir / ("in/" + std::string(m.name) + ".wav");
        hosttest::WriteBytes(path, m.bytes);
        args.push_back(path);
        ++refused;
    }
    const auto run = Quadfx(args);
    ASSERT_FALSE(run.timedOut);
    ASSERT_FALSE(run.Crashed()) << run.Describe() << ": " << run.err;
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(static_cast<size_t>(std::count(run.err.begin(), run.err.end(), '\n')), refused) << run.err;
    std::vector<std::string> written;
    for (const auto &entry : std::filesystem::directory_iterator(dir / "out"))
        written.push_back(entry.path().filename().string());
    EXPECT_EQ(written, std::vector<std::string>{"good.wav"});
    EXPECT_EQ(hosttest::ReadSound(dir / "out/good.wav").frames(), 500u);
}

}  // namespace
