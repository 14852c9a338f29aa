// Reverb benchmarks.
//  quadverb/pP/RATE       realtime factor of preset P through the built deliverable
//                         (frame, host libraries, 10 s of noise per iteration),
//                         against the goal of the vector path in use;
//  quadverb_memory/pP/RATE the bytes one instance takes: its InstanceState, the
//                         heap its initialisation allocates (block buffers included);
//  quadverb_tail/pP/RATE  one second of noise, then silence until the network has
//                         decayed to zeros (or an hour of audio), timed second by
//                         second and sorted by what the network memory then holds:
//                         normal numbers only, some subnormals, mostly subnormals,
//                         only zeros. Subnormals are never flushed (that would
//                         change the results), so this shows what they cost;
//  quadverb_decay/pP/KIND ten seconds of silence from network memories seeded
//                         with tiny normal or with subnormal numbers: the
//                         network alone, and what subnormals cost it;
//  file/sox/RATE, file/quadverb/RATE: `sox in.wav out.wav reverb 50` and quadverb
//                         (preset 0, amount 50) on the same 60 s file.
// The memory, tail and file cases drive the reverb library's hooks in-process.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/operator_bench.h"
#include "common/reverb/reverb.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An instance driven through the hooks, with its own block buffers.
struct Room {
    std::unique_ptr<ReverbState> state = std::make_unique<ReverbState>();
    std::vector<int16_t> buffers[4];
    bool ok = false;

    Room(uint32_t preset, int32_t amount, uint32_t rate, uint32_t total) {
        ReverbState &s = *state;
        s.frame.sampleRate = rate;
        s.frame.totalSamples = total;
        for (auto &b : buffers) b.assign(BlockCapacity, 0);
        s.buffers = BlockBuffers{buffers[0].data(), buffers[1].data(), buffers[2].data(), buffers[3].data()};
        ok = ReverbSetUpFrom(s, preset, amount) && ReverbDesign(&s);
        if (ok) ReverbReset(&s);
    }
    ~Room() { ReverbRelease(state.get()); }

    // Runs frames [0, n) of left/right through the fast form, in host blocks.
    void Run(const int16_t *left, const int16_t *right, size_t n, uint32_t block = 4096) {
        ReverbState &s = *state;
        for (size_t done = 0; done < n;) {
            const uint32_t m = static_cast<uint32_t>(n - done < block ? n - done : block);
            std::memcpy(s.buffers.inLeft, left + done, m * sizeof(int16_t));
            std::memcpy(s.buffers.inRight, right + done, m * sizeof(int16_t));
            ReverbProcess(&s, m);
            done += m;
        }
    }
};

// Bytes malloc holds for the program, in arenas and in mapped chunks.
size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void Memory(benchmark::State &st, uint32_t preset, uint32_t rate) {
    size_t heap = 0;
    for (auto _ : st) {
        const size_t before = HeapInUse();
        Room room(preset, 50, rate, rate);
        heap = HeapInUse() - before;
        if (!room.ok) st.SkipWithError("initialisation failed");
        benchmark::DoNotOptimize(room.state.get());
    }
    // The heap the instance took, its InstanceState and block buffers
    // included, and what of it the network's lines, tables and filter take.
    const double buffers = 4.0 * BlockCapacity * sizeof(int16_t);
    st.counters["instance_bytes"] = static_cast<double>(heap);
    st.counters["network_bytes"] = static_cast<double>(heap) - buffers - sizeof(ReverbState);
    st.counters["state_bytes"] = sizeof(ReverbState);
}

// What the network's delay memories hold.
enum Holding { HoldsNormal, HoldsSomeSubnormal, HoldsMostlySubnormal, HoldsZeros, HoldingKinds };
const char *const kHoldingNames[HoldingKinds] = {"normal", "some_subnormal", "mostly_subnormal", "zeros"};

Holding Classify(const ReverbState &s) {
    size_t values = 0, subnormal = 0, nonzero = 0;
    auto scan = [&](const double *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            subnormal += std::fpclassify(p[i]) == FP_SUBNORMAL;
            nonzero += p[i] != 0.0;
        }
        values += n;
    };
    scan(s.early.earlyLine, s.early.earlySize);
    for (uint32_t k = 0; k < s.combs.combCount; ++k) scan(s.combs.combLine[k], s.combs.combLength[k]);
    scan(s.combs.combState, s.combs.combCount);
    for (const AllpassChain &chain : s.chains)
        for (uint32_t k = 0; k < 4; ++k) scan(chain.line[k], chain.length[k]);
    if (nonzero == 0) return HoldsZeros;
    if (subnormal == 0) return HoldsNormal;
    return 2 * subnormal < nonzero ? HoldsSomeSubnormal : HoldsMostlySubnormal;
}

void Tail(benchmark::State &st, uint32_t preset, uint32_t rate) {
    const uint32_t maxSeconds = 3600;
    double timed[HoldingKinds] = {};
    double audio[HoldingKinds] = {};
    for (auto _ : st) {
        Room room(preset, 50, rate, 0xFFFFFFFFu);
        if (!room.ok) {
            st.SkipWithError("initialisation failed");
            break;
        }
        std::mt19937 gen(1);
        std::uniform_int_distribution<int> sample(-12000, 12000);
        std::vector<int16_t> left(rate), right(rate);
        for (uint32_t i = 0; i < rate; ++i) {
            left[i] = static_cast<int16_t>(sample(gen));
            right[i] = static_cast<int16_t>(sample(gen));
        }
        room.Run(left.data(), right.data(), rate);
        std::fill(left.begin(), left.end(), 0);
        std::fill(right.begin(), right.end(), 0);
        double total = 0;
        uint32_t zeroSeconds = 0;
        for (uint32_t second = 0; second < maxSeconds && zeroSeconds < 5; ++second) {
            const Clock::time_point t0 = Clock::now();
            room.Run(left.data(), right.data(), rate);
            const double t = Seconds(Clock::now() - t0);
            const Holding holding = Classify(*room.state);
            timed[holding] += t;
            audio[holding] += 1;
            total += t;
            zeroSeconds = holding == HoldsZeros ? zeroSeconds + 1 : 0;
        }
        st.SetIterationTime(total);
    }
    for (int k = 0; k < HoldingKinds; ++k) {
        st.counters[std::string("s_") + kHoldingNames[k]] = audio[k];
        if (timed[k] > 0) st.counters[std::string("x_") + kHoldingNames[k]] = audio[k] / timed[k];
    }
}

// Ten seconds of silence through a network whose memories start as noise
// of the given size: 1e-200 keeps every value a normal number, 1e-310 makes
// them subnormal. The rear path stays silent in both, so this is the
// network alone, and the two show what subnormal arithmetic costs.
void SeededDecay(benchmark::State &st, uint32_t preset, double scale) {
    const uint32_t rate = 48000;
    const uint32_t frames = 10 * rate;
    const std::vector<int16_t> silence(frames, 0);
    for (auto _ : st) {
        Room room(preset, 50, rate, 0xFFFFFFFFu);
        if (!room.ok) {
            st.SkipWithError("initialisation failed");
            break;
        }
        ReverbState &s = *room.state;
        std::mt19937 gen(3);
        std::uniform_real_distribution<double> noise(-scale, scale);
        auto fill = [&](double *p, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) p[i] = noise(gen);
        };
        fill(s.early.earlyLine, s.early.earlySize);
        for (uint32_t k = 0; k < s.combs.combCount; ++k) fill(s.combs.combLine[k], s.combs.combLength[k]);
        fill(s.combs.combState, s.combs.combCount);
        for (AllpassChain &chain : s.chains)
            for (uint32_t k = 0; k < 4; ++k) fill(chain.line[k], chain.length[k]);
        const Clock::time_point t0 = Clock::now();
        room.Run(silence.data(), silence.data(), frames);
        st.SetIterationTime(Seconds(Clock::now() - t0));
    }
    st.counters["x_realtime"] =
        benchmark::Counter(10.0 * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// ---- the same file through sox and through quadverb ---------------------------

constexpr double kFileSeconds = 60;

// A temporary folder holding in.wav (noise) per rate; removed at exit.
struct FileSet {
    std::string folder;
    std::vector<int16_t> left, right;  // the file's frames
};

void WriteWav(const std::string &path, const std::vector<int16_t> &left, const std::vector<int16_t> &right,
              uint32_t rate) {
    std::vector<int16_t> frames(2 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
    const uint32_t data = static_cast<uint32_t>(frames.size() * sizeof(int16_t));
    auto u32 = [](std::FILE *f, uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [](std::FILE *f, uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite("RIFF", 1, 4, f);
    u32(f, 36 + data);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(f, 16);
    u16(f, 1);  // PCM
    u16(f, 2);
    u32(f, rate);
    u32(f, rate * 4);
    u16(f, 4);
    u16(f, 16);
    std::fwrite("data", 1, 4, f);
    u32(f, data);
    std::fwrite(frames.data(), 1, data, f);
    std::fclose(f);
}

const FileSet &FileFor(uint32_t rate) {
    static std::vector<std::unique_ptr<FileSet>> sets;
    static std::vector<uint32_t> rates;
    for (size_t i = 0; i < rates.size(); ++i)
        if (rates[i] == rate) return *sets[i];
    auto set = std::make_unique<FileSet>();
    char folder[] = "/tmp/quadverb-bench-XXXXXX";
    if (mkdtemp(folder)) set->folder = folder;
    const size_t frames = static_cast<size_t>(kFileSeconds * rate);
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> sample(-12000, 12000);
    set->left.resize(frames);
    set->right.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        set->left[i] = static_cast<int16_t>(sample(gen));
        set->right[i] = static_cast<int16_t>(sample(gen));
    }
    if (!set->folder.empty()) {
        WriteWav(set->folder + "/in.wav", set->left, set->right, rate);
        static bool cleanup = [] {
            std::atexit([] {
                for (const auto &s : sets) {
                    if (s->folder.empty()) continue;
                    std::remove((s->folder + "/in.wav").c_str());
                    std::remove((s->folder + "/out.wav").c_str());
                    rmdir(s->folder.c_str());
                }
            });
            return true;
        }();
        (void)cleanup;
    }
    rates.push_back(rate);
    sets.push_back(std::move(set));
    return *sets.back();
}

void SoxOnFile(benchmark::State &st, uint32_t rate) {
    const FileSet &file = FileFor(rate);
    if (file.folder.empty() || std::system("command -v sox >/dev/null 2>&1") != 0) {
        st.SkipWithError("no sox or no temporary folder");
        return;
    }
    const std::string command = "sox -q " + file.folder + "/in.wav " + file.folder + "/out.wav reverb 50";
    for (auto _ : st) {
        const Clock::time_point t0 = Clock::now();
        const int status = std::system(command.c_str());
        st.SetIterationTime(Seconds(Clock::now() - t0));
        if (status != 0) {
            st.SkipWithError("sox failed");
            break;
        }
    }
    st.counters["x_realtime"] = benchmark::Counter(kFileSeconds * static_cast<double>(st.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void QuadverbOnFile(benchmark::State &st, uint32_t rate) {
    const FileSet &file = FileFor(rate);
    for (auto _ : st) {
        const Clock::time_point t0 = Clock::now();
        Room room(0, 50, rate, static_cast<uint32_t>(file.left.size()));
        room.Run(file.left.data(), file.right.data(), file.left.size());
        st.SetIterationTime(Seconds(Clock::now() - t0));
        benchmark::DoNotOptimize(room.state->buffers.outLeft[0]);
    }
    st.counters["x_realtime"] = benchmark::Counter(kFileSeconds * static_cast<double>(st.iterations()),
                                                   benchmark::Counter::kIsRate);
}

// x realtime every preset aims at on the path in use: 1200 on AVX-512,
// 1000 on AVX2, none on the baseline.
double GoalOnThisPath() {
    switch (VectorIsaChosen()) {
        case VectorIsaAvx512: return 1200;
        case VectorIsaAvx2: return 1000;
        default: return 0;
    }
}

const bool kRegistered = [] {
    for (uint32_t rate : {44100u, 48000u})
        for (uint32_t preset = 0; preset < ReverbPresetCount; ++preset) {
            const std::string tag = "/p" + std::to_string(preset) + "/" + std::to_string(rate);
            qbench::OperatorBenchCase c{"quadverb" + tag, "quadverb", rate,
                                        {{1, static_cast<int32_t>(preset)}, {2, 50}}, 10};
            c.goal = rate == 48000 ? GoalOnThisPath() : 0;  // every preset, one core
            qbench::RegisterOperatorBenchmark(c);
        }
    for (uint32_t rate : {44100u, 48000u})
        for (uint32_t preset = 0; preset < ReverbPresetCount; ++preset) {
            const std::string tag = "/p" + std::to_string(preset) + "/" + std::to_string(rate);
            benchmark::RegisterBenchmark(("quadverb_memory" + tag).c_str(), Memory, preset, rate)->Iterations(1);
        }
    for (uint32_t preset = 0; preset < ReverbPresetCount; ++preset)
        benchmark::RegisterBenchmark(("quadverb_tail/p" + std::to_string(preset) + "/48000").c_str(), Tail, preset,
                                     48000u)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (uint32_t preset = 0; preset < ReverbPresetCount; ++preset)
        for (const auto &[name, scale] : {std::pair<const char *, double>{"normal", 1e-200}, {"subnormal", 1e-310}})
            benchmark::RegisterBenchmark(("quadverb_decay/p" + std::to_string(preset) + "/" + name).c_str(),
                                         SeededDecay, preset, scale)
                ->Iterations(3)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    for (uint32_t rate : {44100u, 48000u}) {
        benchmark::RegisterBenchmark(("file/sox/" + std::to_string(rate)).c_str(), SoxOnFile, rate)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("file/quadverb/" + std::to_string(rate)).c_str(), QuadverbOnFile, rate)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
