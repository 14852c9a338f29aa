// The host at scale, measured on the real quadfx binary: the cost of a whole
// process against sox copying the same file, throughput of a batch over 1,
// 2, 4, 8 and all cores, and the peak memory of one run against the length
// of the file (which must stay flat: the host streams).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

const fs::path &WorkDir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("quadfx-scale-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Runs a program (found on PATH) with args; returns its peak resident memory
// in KiB, or -1.
long RunProgram(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

long RunQuadfx(const std::vector<std::string> &args) { return RunProgram(QUADFX_BIN, args); }

// Wall-clock milliseconds of one run, or a negative number when it failed.
double TimedMs(const std::string &program, const std::vector<std::string> &args) {
    const auto start = std::chrono::steady_clock::now();
    if (RunProgram(program, args) < 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A test signal of the given length, made once. The demo signal lasts an
// hour at most; longer ones are an hour of it with silence appended, which
// is all the same to the host's memory.
std::string Signal(double seconds) {
    const fs::path file = WorkDir() / ("signal-" + std::to_string(static_cast<long>(seconds)) + ".wav");
    if (fs::exists(file)) return file.string();
    constexpr double DemoLimit = 3600;
    if (seconds <= DemoLimit) {
        RunQuadfx({"demo", file.string(), "--seconds", std::to_string(seconds), "--rate", "48000"});
    } else {
        const std::string hour = Signal(DemoLimit);
        RunQuadfx({"process", "quadspread", hour, file.string(), "--set", "1=0", "--quiet", "--tail",
                   std::to_string(seconds - DemoLimit)});
    }
    return file.string();
}

// The whole process on a 60 s stereo file at 48 000 Hz, file I/O, start-up
// and the final sync included: sox copying it, the host copying it through
// an operator that touches one sample (--span 0:1smp), and quadspread over
// all of it; the three in turn, range(0) times, medians.
void ProcessFloor(benchmark::State &state) {
    const std::string in = Signal(60);
    const std::string out = (WorkDir() / "floor-out.wav").string();
    std::vector<double> sox, copy, spread;
    for (auto _ : state) {
        for (long i = 0; i < state.range(0); ++i) {
            sox.push_back(TimedMs("sox", {in, out}));
            copy.push_back(TimedMs(QUADFX_BIN, {"process", "quadplace", in, out, "--span", "0:1smp", "--quiet"}));
            spread.push_back(TimedMs(QUADFX_BIN, {"process", "quadspread", in, out, "--quiet"}));
            if (sox.back() < 0 || copy.back() < 0 || spread.back() < 0) {
                state.SkipWithError("sox or quadfx failed");
                return;
            }
        }
    }
    const double soxMs = Median(sox), copyMs = Median(copy), spreadMs = Median(spread);
    state.counters["sox_ms"] = soxMs;
    state.counters["copy_ms"] = copyMs;
    state.counters["quadspread_ms"] = spreadMs;
    state.counters["copy_per_sox"] = copyMs / soxMs;
    state.counters["goal_copy_per_sox"] = 0.7;
    state.counters["quadspread_per_copy"] = spreadMs / copyMs;
    state.counters["goal_quadspread_per_copy"] = 1.3;
}

// x realtime of one job, once measured: the base of the efficiencies.
double gOneJob = 0;

// Eight 60-second files through quadverb with --jobs N.
void BatchThroughput(benchmark::State &state) {
    const auto jobs = static_cast<unsigned>(state.range(0));
    const std::string in = Signal(60);
    std::vector<std::string> inputs;
    for (int i = 0; i < 8; ++i) {
        const fs::path copy = WorkDir() / ("batch-in-" + std::to_string(i) + ".wav");
        if (!fs::exists(copy)) fs::copy_file(in, copy);
        inputs.push_back(copy.string());
    }
    const fs::path out = WorkDir() / ("batch-out-" + std::to_string(jobs));
    fs::create_directories(out);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> args = {"process", "quadverb", "--quiet", "--out-dir", out.string(),
                                         "--jobs", std::to_string(jobs)};
        args.insert(args.end(), inputs.begin(), inputs.end());
        if (RunQuadfx(args) < 0) {
            state.SkipWithError("quadfx failed");
            break;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        seconds += took;
    }
    const double x = 8 * 60.0 * static_cast<double>(state.iterations()) / seconds;
    state.counters["x_realtime"] = x;
    // per core in use (eight files keep at most eight busy), against one job
    if (jobs == 1) gOneJob = x;
    const double busy = std::min(jobs, 8u);
    if (gOneJob > 0) state.counters["efficiency"] = x / (busy * gOneJob);
    if (jobs <= 8) state.counters["goal_efficiency"] = 0.85;
}

// One run of quadverb over a file of range(0) seconds: peak memory.
void PeakMemory(benchmark::State &state) {
    const std::string in = Signal(static_cast<double>(state.range(0)));
    if (!fs::exists(in)) {
        state.SkipWithError("cannot make the input signal");
        return;
    }
    const std::string out = (WorkDir() / "memory-out.wav").string();
    long peak = 0;
    for (auto _ : state) {
        peak = RunQuadfx({"process", "quadverb", in, out, "--quiet"});
        if (peak < 0) {
            state.SkipWithError("quadfx failed");
            break;
        }
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(in)) / (1024.0 * 1024.0);
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("process_floor/60s_48000_stereo", ProcessFloor)
        ->Arg(11)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    auto *batch = benchmark::RegisterBenchmark("batch8x60s/quadverb/jobs", BatchThroughput);
    const long cores = static_cast<long>(std::thread::hardware_concurrency());
    for (long jobs : {1L, 2L, 4L, 8L}) batch->Arg(jobs);
    if (cores > 8) batch->Arg(cores);
    batch->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark("peak_memory/quadverb/seconds", PeakMemory)
        ->Arg(10)
        ->Arg(600)
        ->Arg(7200)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    return true;
}();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(WorkDir(), ec);
    return 0;
}
