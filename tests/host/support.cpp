/*
 * Builds the host tests' inputs, reads results back and runs the quadfx binary as a child process.
 * The sound writers share one opener and differ in the sample type they hand to libsndfile, while
 * ReadSound brings a file back as 16-bit samples. A sound file that won't open is recorded as a
 * gtest failure rather than thrown, so the test carries on with nothing written or an empty Sound.
 */
#include "tests/host/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace hosttest {

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "quadfx-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, hence the writable buffer; path is copied only
    // afterwards.
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports filesystem errors without throwing, which in a destructor
    // would end the test process.
    fs::remove_all(path, ec);
}

std::vector<std::string> ScratchDir::Files() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so only sorted names can be compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

SNDFILE *OpenForWrite(const std::string &path, int channels, int rate, int format) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    return f;
}

}  // namespace

void WriteShorts(const std::string &path, const std::vector<int16_t> &samples, int channels,
                 int rate, int format) {
    SNDFILE *f = OpenForWrite(path, channels, rate, format);
    if (!f) return;
    // Counts single samples, not frames: 100 stereo frames are 200.
    sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

void WriteInts(const std::string &path, const std::vector<int32_t> &samples, int channels, int rate,
               int format) {
    SNDFILE *f = OpenForWrite(path, channels, rate, format);
    if (!f) return;
    // Ints span the full 32-bit range, so 65536 becomes 1 in a 16-bit file.
    sf_write_int(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

void WriteDoubles(const std::string &path, const std::vector<double> &samples, int channels,
                  int rate, int format) {
    SNDFILE *f = OpenForWrite(path, channels, rate, format);
    if (!f) return;
    sf_write_double(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

Sound ReadSound(const std::string &path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (!f) return sound;
    sound.channels = info.channels;
    sound.rate = info.samplerate;
    sound.format = info.format;
    sound.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    sf_read_short(f, sound.samples.data(), static_cast<sf_count_t>(sound.samples.size()));
    sf_close(f);
    return sound;
}

std::vector<int16_t> Noise(size_t frames, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    std::vector<int16_t> samples(frames * 2);
    for (auto &s : samples) s = static_cast<int16_t>(dist(gen));
    return samples;
}

std::string ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

Run Quadfx(const std::vector<std::string> &args) {
    Run run;
    char outName[] = "/tmp/quadfx-out-XXXXXX";
    char errName[] = "/tmp/quadfx-err-XXXXXX";
    // Files rather than pipes take the output, so a child that prints a lot can't block while the
    // parent waits.
    const int outFd = mkstemp(outName), errFd = mkstemp(errName);
    std::vector<std::string> argv = {QUADFX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        std::vector<char *> raw;
        // These pointers reach into argv's strings, which must stay unchanged until execv.
        for (auto &a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        // Reached only if execv fails; _exit skips the exit handlers and buffered output inherited
        // from the test process.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would mix in earlier runs.
    wait4(pid, &status, 0, &usage);
    // A child killed by signal 11 gives 139.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.maxRssKb = usage.ru_maxrss;
    close(outFd);
    close(errFd);
    // Opening by name starts at offset 0, whereas outFd shares the offset the child's writes
    // moved.
    run.out = ReadBytes(outName);
    run.err = ReadBytes(errName);
    unlink(outName);
    unlink(errName);
    return run;
}

std::string Fixture(const std::string &variant) {
    return std::string(QUADFX_FIXTURE_DIR) + "/fixture_" + variant + ".so";
}

}  // namespace hosttest
