// The vector paths from the outside: quadfx names the one in use, QUADFX_ISA
// lowers it, every deliverable writes the same bytes on every path the
// machine has, and no deliverable holds a fused multiply-add.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/isa/isa.h"
#include "tests/host/support.h"

namespace fs = std::filesystem;
using hosttest::Quadfx;
using hosttest::ReadBytes;

namespace {

// QUADFX_ISA set for the scope (the child processes inherit it), unset after.
struct IsaEnv {
    explicit IsaEnv(const char *name) { setenv("QUADFX_ISA", name, 1); }
    ~IsaEnv() { unsetenv("QUADFX_ISA"); }
};

std::vector<VectorIsa> SupportedSets() {
    std::vector<VectorIsa> sets;
    for (uint32_t isa = 0; isa < VectorIsaCount; ++isa)
        if (VectorIsaSupported(static_cast<VectorIsa>(isa))) sets.push_back(static_cast<VectorIsa>(isa));
    return sets;
}

std::vector<std::string> Deliverables() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(QUADFX_PLUGIN_DIR))
        if (entry.path().extension() == ".so" && entry.path().stem().string().rfind("quad", 0) == 0)
            names.push_back(entry.path().stem());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(VectorIsa, NamesParseAndRoundTrip) {
    for (uint32_t i = 0; i < VectorIsaCount; ++i) {
        const auto isa = static_cast<VectorIsa>(i);
        VectorIsa parsed = static_cast<VectorIsa>((i + 1) % VectorIsaCount);
        EXPECT_TRUE(VectorIsaParse(VectorIsaName(isa), &parsed)) << i;
        EXPECT_EQ(parsed, isa);
    }
    for (const char *junk : {"", "AVX2", "avx", "avx512f", "sse2 ", "neon"}) {
        VectorIsa untouched = VectorIsaAvx2;
        EXPECT_FALSE(VectorIsaParse(junk, &untouched)) << junk;
        EXPECT_EQ(untouched, VectorIsaAvx2);
    }
    VectorIsa none;
    EXPECT_FALSE(VectorIsaParse(nullptr, &none));
}

// The path named, lowered by the variable; a wider or unknown name is ignored.
TEST(VectorIsa, ListVerboseNamesThePathAndTheVariableLowersIt) {
    const std::vector<VectorIsa> sets = SupportedSets();
    ASSERT_EQ(sets.back(), VectorIsaWidest());
    const std::string widest = VectorIsaName(sets.back());
    const auto pathOf = [](const hosttest::Run &run) {
        const std::string head = "vector path: ";
        EXPECT_EQ(run.out.rfind(head, 0), 0u) << run.out;
        return run.out.substr(head.size(), run.out.find(' ', head.size()) - head.size());
    };
    {
        unsetenv("QUADFX_ISA");
        const auto run = Quadfx({"list", "--verbose"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(pathOf(run), widest);
        EXPECT_NE(run.out.find("quadspread"), std::string::npos);
        EXPECT_EQ(Quadfx({"list"}).out.find("vector path"), std::string::npos);
    }
    for (VectorIsa isa : sets) {
        IsaEnv env(VectorIsaName(isa));
        EXPECT_EQ(pathOf(Quadfx({"list", "--verbose"})), VectorIsaName(isa));
    }
    for (const char *ignored : {"avx9000", "AVX2", ""}) {
        IsaEnv env(ignored);
        EXPECT_EQ(pathOf(Quadfx({"list", "--verbose"})), widest) << ignored;
    }
}

// Every deliverable with its defaults (the random panner from a fixed seed)
// on a noise file, once per vector path: the same bytes each time.
TEST(VectorIsa, EveryDeliverableWritesTheSameBytesOnEveryPath) {
    const std::vector<VectorIsa> sets = SupportedSets();
    if (sets.size() < 2) GTEST_SKIP() << "this machine has one vector path";
    hosttest::ScratchDir dir;
    const std::string in = dir / "in.wav";
    // odd length, several blocks, a silent stretch for the shifter's skip
    std::vector<int16_t> noise = hosttest::Noise(30011, 77);
    std::fill(noise.begin() + 20000, noise.begin() + 26000, int16_t{0});
    hosttest::WriteShorts(in, noise, 2, 48000);
    for (const std::string &op : Deliverables()) {
        std::string first;
        for (VectorIsa isa : sets) {
            IsaEnv env(VectorIsaName(isa));
            const std::string out = dir / (op + "_" + VectorIsaName(isa) + ".wav");
            const auto run = Quadfx({"process", op, in, out, "--seed", "7", "--block", "1500", "--quiet"});
            ASSERT_EQ(run.status, 0) << op << " on " << VectorIsaName(isa) << ": " << run.err;
            const std::string bytes = ReadBytes(out);
            ASSERT_FALSE(bytes.empty()) << op;
            if (first.empty()) {
                first = bytes;
            } else {
                EXPECT_TRUE(bytes == first) << op << ": " << VectorIsaName(isa) << " differs from "
                                            << VectorIsaName(sets.front());
            }
        }
    }
}

// Products and sums round separately: no fused multiply-add in any code.
TEST(VectorIsa, NoDeliverableHoldsAFusedMultiplyAdd) {
    for (const std::string &op : Deliverables()) {
        const std::string command = "objdump -d --no-show-raw-insn '" + std::string(QUADFX_PLUGIN_DIR) + "/" + op +
                                    ".so' | grep -cE '\\bvfn?m(add|sub)'";
        std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
        ASSERT_TRUE(pipe) << op;
        char count[32] = {};
        ASSERT_NE(std::fgets(count, sizeof count, pipe.get()), nullptr) << op;
        EXPECT_EQ(std::atoi(count), 0) << op << " has fused multiply-adds";
    }
}

}  // namespace
