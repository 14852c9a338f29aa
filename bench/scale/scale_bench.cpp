// The host at scale, measured on the real quadfx binary: the cost of a whole
// process against sox copying the same file, throughput of a batch over 1,
// 2, 4, 8 and all cores, and the peak memory of one run against the length
// of the file (which must stay flat: the host streams).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
// in KiB, or -1; *cpuSeconds, where given, gets its user and system time.
long RunProgram(const std::string &program, const std::vector<std::string> &args, double *cpuSeconds = nullptr) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // What the programs print (help texts, notes) is not the benchmark's.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, program.c_str(), &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    if (cpuSeconds)
        *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return usage.ru_maxrss;
}

long RunQuadfx(const std::vector<std::string> &args, double *cpuSeconds = nullptr) {
    return RunProgram(QUADFX_BIN, args, cpuSeconds);
}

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
    const fs::path file = WorkDir() / ("signal-" + std::to_string(std::lround(seconds * 1000)) + "ms.wav");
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

// count copies of the 60 s signal, each a file of its own, made once.
std::vector<std::string> BatchInputs(int count) {
    const std::string in = Signal(60);
    std::vector<std::string> inputs;
    for (int i = 0; i < count; ++i) {
        const fs::path copy = WorkDir() / ("batch-in-" + std::to_string(i) + ".wav");
        if (!fs::exists(copy)) fs::copy_file(in, copy);
        inputs.push_back(copy.string());
    }
    return inputs;
}

// The whole process on a 60 s stereo file at 48 000 Hz, file I/O, start-up
// and the final sync included: sox copying it (which never syncs), sox
// followed by a sync of its output (the host's durability), the host copying
// it through an operator that touches one sample (--span 0:1smp), and
// quadspread over all of it; the four in turn, range(0) times, medians.
void ProcessFloor(benchmark::State &state) {
    const std::string in = Signal(60);
    const std::string out = (WorkDir() / "floor-out.wav").string();
    std::vector<double> sox, soxSynced, copy, spread;
    for (auto _ : state) {
        for (long i = 0; i < state.range(0); ++i) {
            sox.push_back(TimedMs("sox", {in, out}));
            soxSynced.push_back(TimedMs("sh", {"-c", "sox \"$0\" \"$1\" && sync \"$1\"", in, out}));
            copy.push_back(TimedMs(QUADFX_BIN, {"process", "quadplace", in, out, "--span", "0:1smp", "--quiet"}));
            spread.push_back(TimedMs(QUADFX_BIN, {"process", "quadspread", in, out, "--quiet"}));
            if (sox.back() < 0 || soxSynced.back() < 0 || copy.back() < 0 || spread.back() < 0) {
                state.SkipWithError("sox or quadfx failed");
                return;
            }
        }
    }
    const double soxMs = Median(sox), syncedMs = Median(soxSynced), copyMs = Median(copy), spreadMs = Median(spread);
    state.counters["sox_ms"] = soxMs;
    state.counters["sox_synced_ms"] = syncedMs;
    state.counters["copy_ms"] = copyMs;
    state.counters["quadspread_ms"] = spreadMs;
    state.counters["copy_per_sox"] = copyMs / soxMs;
    state.counters["copy_per_synced_sox"] = copyMs / syncedMs;
    state.counters["goal_copy_per_synced_sox"] = 0.7;
    state.counters["quadspread_per_copy"] = spreadMs / copyMs;
    state.counters["goal_quadspread_per_copy"] = 1.3;
}

// Start-up: `quadfx --help`, `quadfx info` (an operator loaded and
// described), a whole run on a 0.1 s file, and sox copying that file with
// and without a sync of its output, in turn, range(0) times, medians.
void StartUp(benchmark::State &state) {
    const std::string in = Signal(0.1);
    const std::string out = (WorkDir() / "start-out.wav").string();
    std::vector<double> help, info, run, sox, soxSynced;
    for (auto _ : state) {
        for (long i = 0; i < state.range(0); ++i) {
            help.push_back(TimedMs(QUADFX_BIN, {"--help"}));
            info.push_back(TimedMs(QUADFX_BIN, {"info", "quadplace"}));
            run.push_back(TimedMs(QUADFX_BIN, {"process", "quadplace", in, out, "--quiet"}));
            sox.push_back(TimedMs("sox", {in, out}));
            soxSynced.push_back(TimedMs("sh", {"-c", "sox \"$0\" \"$1\" && sync \"$1\"", in, out}));
        }
    }
    state.counters["help_ms"] = Median(help);
    state.counters["goal_help_ms"] = 2;
    state.counters["help_per_sox"] = Median(help) / Median(sox);
    state.counters["info_ms"] = Median(info);
    state.counters["short_run_ms"] = Median(run);
    state.counters["sox_short_ms"] = Median(sox);
    state.counters["sox_short_synced_ms"] = Median(soxSynced);
}

// Thirty 60-second files through quadplace with --jobs N, on the disk of
// the work folder (TMPDIR). efficiency: the run's CPU time over jobs x its
// wall time, the share of the cores in use kept busy (goal 85 %).
// disk_floor_ms: the same bytes copied by N threads, each file synced, the
// least a durable batch can take on this disk.
void BatchOnDisk(benchmark::State &state) {
    const auto jobs = static_cast<unsigned>(state.range(0));
    const std::vector<std::string> inputs = BatchInputs(30);
    const fs::path out = WorkDir() / ("disk-out-" + std::to_string(jobs));
    std::vector<double> wall, cpu, floor;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            fs::remove_all(out);
            fs::create_directories(out);
            sync();
            std::vector<std::string> args = {"process", "quadplace", "--quiet", "--out-dir", out.string(),
                                             "--jobs", std::to_string(jobs)};
            args.insert(args.end(), inputs.begin(), inputs.end());
            double seconds = 0;
            const auto start = std::chrono::steady_clock::now();
            if (RunQuadfx(args, &seconds) < 0) {
                state.SkipWithError("quadfx failed");
                return;
            }
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            cpu.push_back(seconds);

            fs::remove_all(out);
            fs::create_directories(out);
            sync();
            const auto copyStart = std::chrono::steady_clock::now();
            std::atomic<size_t> next{0};
            auto copier = [&] {
                std::vector<char> buffer(1 << 16);
                for (size_t i; (i = next++) < inputs.size();) {
                    const int from = open(inputs[i].c_str(), O_RDONLY | O_CLOEXEC);
                    const int to = open((out / ("c" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                    for (ssize_t n; (n = read(from, buffer.data(), buffer.size())) > 0;)
                        if (write(to, buffer.data(), static_cast<size_t>(n)) != n) break;
                    fsync(to);
                    close(to);
                    close(from);
                }
            };
            std::vector<std::thread> threads;
            for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(copier);
            for (auto &t : threads) t.join();
            floor.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - copyStart).count());
        }
        state.SetIterationTime(Median(wall));
    }
    const double w = Median(wall), c = Median(cpu);
    state.counters["wall_ms"] = 1e3 * w;
    state.counters["cpu_ms"] = 1e3 * c;
    state.counters["efficiency"] = c / (jobs * w);
    state.counters["goal_efficiency"] = 0.85;
    state.counters["disk_floor_ms"] = 1e3 * Median(floor);
    fs::remove_all(out);
}

// x realtime of one job, once measured: the base of the efficiencies.
double gOneJob = 0;

// Eight 60-second files through quadverb with --jobs N.
void BatchThroughput(benchmark::State &state) {
    const auto jobs = static_cast<unsigned>(state.range(0));
    const std::vector<std::string> inputs = BatchInputs(8);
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

// A plug-in in lv2file against the same deliverable in `quadfx process` (its
// default blocks) on a 60 s file, by CPU time: lv2file on the file as floats
// in 64- and in 4096-frame blocks, and quadfx, five rounds in turn, medians.
// added_us_per_block: what lv2file spends more on a 64-frame block than on
// the same frames in 4096-frame blocks. An LV2 URI in place of an operator
// is a peer plug-in, measured the same way without quadfx beside it; the
// one that only adds and subtracts its two channels shows lv2file's own
// cost.
void PluginInLv2file(benchmark::State &state, const std::string &op) {
    const bool peer = op.find(':') != std::string::npos;
    const std::string in = Signal(60);
    const std::string floats = (WorkDir() / "signal-60-float.wav").string();
    if (!fs::exists(floats) && RunProgram("sox", {in, "-e", "floating-point", "-b", "32", floats}) < 0) {
        state.SkipWithError("sox cannot make the float file");
        return;
    }
    setenv("LV2_PATH", (std::string(QUADFX_LV2_DIR) + ":/usr/lib/lv2").c_str(), 1);
    const std::string out = (WorkDir() / "lv2-out.wav").string();
    auto lv2file = [&](uint32_t block, double *cpu) {
        return RunProgram("lv2file", {"-b", std::to_string(block), "-i", floats, "-o", out,
                                      peer ? op : "urn:quadfx:" + op}, cpu) >= 0;
    };
    std::vector<double> small, large, host;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            double cpu = 0;
            if (!lv2file(64, &cpu)) return state.SkipWithError("lv2file failed (is it installed?)");
            small.push_back(cpu);
            if (!lv2file(4096, &cpu)) return state.SkipWithError("lv2file failed");
            large.push_back(cpu);
            if (peer) continue;
            if (RunQuadfx({"process", op, in, out, "--quiet"}, &cpu) < 0) return state.SkipWithError("quadfx failed");
            host.push_back(cpu);
        }
    }
    const double blocks64 = 60.0 * 48000 / 64, blocks4096 = 60.0 * 48000 / 4096;
    state.counters["lv2file_64_ms"] = 1e3 * Median(small);
    state.counters["lv2file_4096_ms"] = 1e3 * Median(large);
    state.counters["added_us_per_block"] = 1e6 * (Median(small) - Median(large)) / (blocks64 - blocks4096);
    state.counters["goal_added_us"] = 1.3;
    if (peer) return;
    state.counters["quadfx_ms"] = 1e3 * Median(host);
    state.counters["at_64_per_quadfx"] = Median(small) / Median(host);
    state.counters["goal_at_64"] = 1.5;
    state.counters["at_4096_per_quadfx"] = Median(large) / Median(host);
    state.counters["goal_at_4096"] = 1.1;
}

const bool kRegistered = [] {
    for (const char *op : {"quadahead", "quadplace", "quadverb", "quadorbit", "quadechotwin", "urn:ardour:a-reverb",
                           "urn:ardour:a-delay", "http://plugin.org.uk/swh-plugins/matrixStMS"})
        benchmark::RegisterBenchmark(("lv2file/" + std::string(op)).c_str(), PluginInLv2file, std::string(op))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    benchmark::RegisterBenchmark("process_floor/60s_48000_stereo", ProcessFloor)
        ->Arg(11)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    const long cores = static_cast<long>(std::thread::hardware_concurrency());
    benchmark::RegisterBenchmark("start_up", StartUp)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1);
    auto *disk = benchmark::RegisterBenchmark("batch30x60s_on_disk/quadplace/jobs", BatchOnDisk);
    for (long jobs : {1L, 2L, 4L, 8L}) disk->Arg(jobs);
    if (cores > 8) disk->Arg(cores);
    disk->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    auto *batch = benchmark::RegisterBenchmark("batch8x60s/quadverb/jobs", BatchThroughput);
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
