// The host at scale, measured on the real quadfx binary: throughput of a
// batch over 1, 2, 4 and all cores, and the peak memory of one run against
// the length of the file (which must stay flat: the host streams).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs quadfx with args; returns its peak resident memory in KiB, or -1.
long RunQuadfx(const std::vector<std::string> &args) {
    std::vector<std::string> all = {QUADFX_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, QUADFX_BIN, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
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
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> args = {"process", "quadverb", "--quiet", "--out-dir", out.string(),
                                         "--jobs", std::to_string(jobs)};
        args.insert(args.end(), inputs.begin(), inputs.end());
        if (RunQuadfx(args) < 0) {
            state.SkipWithError("quadfx failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(8 * 60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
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
    auto *batch = benchmark::RegisterBenchmark("batch8x60s/quadverb/jobs", BatchThroughput);
    const long cores = static_cast<long>(std::thread::hardware_concurrency());
    for (long jobs : {1L, 2L, 4L}) batch->Arg(jobs);
    if (cores > 4) batch->Arg(cores);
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
