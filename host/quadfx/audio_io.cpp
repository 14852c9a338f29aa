// Audio files: input of any format libsndfile reads, reduced to 16-bit
// stereo; output as 16-bit PCM through a temporary file renamed at the end.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "host/quadfx/quadfx.h"

namespace fs = std::filesystem;

namespace quadfx {

// ---- reduction ----------------------------------------------------------------

Reducer::Reducer(bool dither) : dither_(dither), state_(0x51464658444954ull) {}

double Reducer::Uniform() {
    // splitmix64: small, fast and the same on every machine.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
}

int16_t Reducer::Reduce(double scaled) {
    if (std::isnan(scaled)) scaled = 0;  // no sample to speak of; never cast NaN
    double v;
    if (dither_) {
        // The difference of two uniform values is triangular over (-1, 1) LSB.
        const double d = Uniform() - Uniform();
        v = std::floor(scaled + d + 0.5);
    } else {
        v = std::round(scaled);
    }
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

// ---- input --------------------------------------------------------------------

namespace {

constexpr size_t ChunkFrames = 4096;  // frames per libsndfile read

// Encodings whose samples fit 16 bits; everything else is reduced.
bool AtMost16Bits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_PCM_16:
        case SF_FORMAT_ULAW: case SF_FORMAT_ALAW: case SF_FORMAT_IMA_ADPCM:
        case SF_FORMAT_MS_ADPCM: case SF_FORMAT_GSM610: case SF_FORMAT_VOX_ADPCM:
        case SF_FORMAT_NMS_ADPCM_16: case SF_FORMAT_NMS_ADPCM_24: case SF_FORMAT_NMS_ADPCM_32:
        case SF_FORMAT_G721_32: case SF_FORMAT_G723_24: case SF_FORMAT_G723_40:
        case SF_FORMAT_DWVW_12: case SF_FORMAT_DWVW_16: case SF_FORMAT_DPCM_8:
        case SF_FORMAT_DPCM_16: case SF_FORMAT_ALAC_16:
            return true;
        default:
            return false;
    }
}

// libsndfile opens a file whose header promises more audio than the file
// holds and quietly plays what is there; its log is the only place that
// says so, as "SIZE (should be SMALLER)" for a chunk or "> file length".
bool LogShowsTruncation(SNDFILE *file) {
    std::array<char, 16384> log{};
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    std::istringstream lines(log.data());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("> file length") != std::string::npos) return true;
        const size_t should = line.find("(should be ");
        const size_t colon = line.find(':');
        if (should == std::string::npos || colon == std::string::npos || colon > should) continue;
        const long long claimed = std::atoll(line.c_str() + colon + 1);
        const long long actual = std::atoll(line.c_str() + should + 11);
        // A RIFF size one above the file is a missing pad byte, not lost audio.
        const bool dataChunk = line.find("ata") != std::string::npos || line.find("SSND") != std::string::npos;
        if (claimed > actual + (dataChunk ? 0 : 1)) return true;
    }
    return false;
}

}  // namespace

InputFile::InputFile(const std::string &path, bool dither) : path(path), reducer_(dither) {
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) ThrowFailure("cannot read " + path + ": " + sf_strerror(nullptr));
    try {
        if (info.channels < 1 || info.channels > 2)
            ThrowFailure(path + " has " + std::to_string(info.channels) +
                         " channels; only mono and stereo can be processed");
        if (info.samplerate < 1 || info.samplerate > 65535)
            ThrowFailure(path + " is sampled at " + std::to_string(info.samplerate) +
                         " Hz; the operators take rates up to 65535 Hz");
        if (info.frames < 0 || info.frames == SF_COUNT_MAX)
            ThrowFailure(path + " does not say how long it is");
        if (LogShowsTruncation(file_))
            ThrowFailure(path + " is truncated: its header promises more audio than the file holds");
    } catch (...) {
        sf_close(file_);
        throw;
    }
    sampleRate = static_cast<uint32_t>(info.samplerate);
    channels = static_cast<unsigned>(info.channels);
    frames = static_cast<uint64_t>(info.frames);
    deep = !AtMost16Bits(info.format);
    if (deep)
        doubleBuffer_.resize(ChunkFrames * channels);
    else
        shortBuffer_.resize(ChunkFrames * channels);
}

InputFile::~InputFile() {
    if (file_) sf_close(file_);
}

void InputFile::Read(StereoFrame *out, size_t n) {
    while (n > 0) {
        const size_t chunk = std::min(n, ChunkFrames);
        const sf_count_t want = static_cast<sf_count_t>(chunk);
        const sf_count_t got = deep ? sf_readf_double(file_, doubleBuffer_.data(), want)
                                    : sf_readf_short(file_, shortBuffer_.data(), want);
        if (got != want)
            ThrowFailure(path + " ends after " + std::to_string(position + std::max<sf_count_t>(got, 0)) +
                         " of its " + std::to_string(frames) + " frames (truncated or damaged)");
        if (deep) {
            for (size_t i = 0; i < chunk * channels; ++i) {
                double x = doubleBuffer_[i];
                if (x > 1.0 || x < -1.0 || std::isnan(x)) {
                    ++clippedSamples;
                    x = std::isnan(x) ? 0.0 : std::clamp(x, -1.0, 1.0);
                }
                doubleBuffer_[i] = x;
            }
            for (size_t f = 0; f < chunk; ++f) {
                const double *s = &doubleBuffer_[f * channels];
                const int16_t left = reducer_.Reduce(s[0] * 32768.0);
                out[f].left = left;
                out[f].right = channels == 2 ? reducer_.Reduce(s[1] * 32768.0) : left;
            }
        } else {
            for (size_t f = 0; f < chunk; ++f) {
                const short *s = &shortBuffer_[f * channels];
                out[f] = StereoFrame{s[0], channels == 2 ? s[1] : s[0]};
            }
        }
        position += chunk;
        out += chunk;
        n -= chunk;
    }
}

// ---- interrupt cleanup --------------------------------------------------------

namespace {

// Temporary outputs in progress; the handler removes them. Slots hold
// pointers to the owners' strings and are cleared before those go away.
constexpr int CleanupSlots = 512;
std::array<std::atomic<const char *>, CleanupSlots> gTemporaries{};

int RegisterTemporary(const char *path) {
    for (int i = 0; i < CleanupSlots; ++i) {
        const char *expected = nullptr;
        if (gTemporaries[i].compare_exchange_strong(expected, path)) return i;
    }
    return -1;  // more outputs at once than slots: that one is not cleaned on a signal
}

void UnregisterTemporary(int slot) {
    if (slot >= 0) gTemporaries[slot].store(nullptr);
}

// Signals that end the process: the interrupts, and the crashes a broken
// deliverable can cause. Each keeps the action it had before ours (the
// default, or a sanitizer's report), which runs after the cleanup.
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gPreviousAction[std::size(kFatalSignals)];

extern "C" void RemoveTemporariesAndDie(int sig) {
    for (auto &slot : gTemporaries)
        if (const char *p = slot.load()) unlink(p);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
        if (kFatalSignals[i] == sig) sigaction(sig, &gPreviousAction[i], nullptr);
    // Delivered once this handler returns; a fault simply happens again.
    raise(sig);
}

mode_t CreationMode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(022);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

}  // namespace

void InstallInterruptCleanup() {
    CreationMode();  // read the umask now, not while threads run
    // Room to run the handler when the main thread's stack itself overflowed.
    static std::vector<char> altStack(64 * 1024);
    stack_t stack{};
    stack.ss_sp = altStack.data();
    stack.ss_size = altStack.size();
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndDie;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
        sigaction(kFatalSignals[i], &action, &gPreviousAction[i]);
}

// ---- output -------------------------------------------------------------------

int OutputFormatFor(const std::string &path, uint32_t sampleRate, unsigned channels) {
    const std::string given = LowerAscii(fs::path(path).extension().string());
    std::string ext = given.empty() ? "" : given.substr(1);
    // Common spellings that libsndfile's format list gives otherwise.
    static const std::pair<const char *, const char *> kAliases[] = {
        {"aif", "aiff"}, {"aifc", "aiff"}, {"wave", "wav"}, {"snd", "au"}, {"svx", "iff"},
        {"ogg", "oga"},  {"opus", "oga"},  {"mp3", "m1a"},  {"mp2", "m1a"}};
    for (const auto &[alias, listed] : kAliases)
        if (ext == alias) ext = listed;
    int major = SF_FORMAT_WAV;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count && !ext.empty(); ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (info.extension && ext == info.extension) {
            major = info.format;
            break;
        }
    }
    // Only the extensible form of WAV carries a channel mask.
    if (major == SF_FORMAT_WAV && channels > 2) major = SF_FORMAT_WAVEX;
    SF_INFO check{};
    check.samplerate = static_cast<int>(sampleRate);
    check.channels = static_cast<int>(channels);
    check.format = major | SF_FORMAT_PCM_16;
    const std::string layout = channels == 2 ? "stereo" : std::to_string(channels) + " channels";
    if (!sf_format_check(&check))
        ThrowUsage(path + ": a " + given + " file cannot hold 16-bit PCM " + layout + " at " +
                   std::to_string(sampleRate) + " Hz; use .wav, .flac, .aiff or .caf");
    return check.format;
}

void CheckDistinctFiles(const std::string &in, const std::string &out) {
    struct stat inStat {}, outStat {};
    if (stat(in.c_str(), &inStat) != 0) return;  // opening IN will say why
    if (stat(out.c_str(), &outStat) == 0) {
        if (inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino)
            ThrowUsage("output " + out + " is the input file " + in);
        if (S_ISDIR(outStat.st_mode)) ThrowUsage("output " + out + " is a folder");
        return;
    }
    const fs::path target(out);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    char *realFolder = realpath(folder.c_str(), nullptr);
    char *realIn = realpath(in.c_str(), nullptr);
    const bool same = realFolder && realIn &&
                      (fs::path(realFolder) / target.filename()).string() == realIn;
    std::free(realFolder);
    std::free(realIn);
    if (same) ThrowUsage("output " + out + " is the input file " + in);
}

OutputFile::OutputFile(const std::string &target, uint32_t sampleRate, unsigned channels)
    : target(target), channels(channels) {
    const int format = OutputFormatFor(target, sampleRate, channels);
    const fs::path path(target);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + path.filename().string() + ".quadfx-XXXXXX")).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        ThrowFailure("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
    temp_ = pattern;
    fd_ = fd;
    slot_ = RegisterTemporary(temp_.c_str());
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(channels);
    info.format = format;
    // The descriptor stays ours: closed once, by Discard or Commit.
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!file_) {
        const std::string why = sf_strerror(nullptr);
        Discard();
        ThrowFailure("cannot write " + target + ": " + why);
    }
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
    if (file_) sf_close(file_);
    file_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    UnregisterTemporary(slot_);
    slot_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

void OutputFile::Write(const StereoFrame *in, size_t n) {
    static_assert(sizeof(StereoFrame) == 2 * sizeof(int16_t));
    if (channels != 2)
        ThrowFailure("stereo frames written to the " + std::to_string(channels) + "-channel file " + target);
    WriteSamples(reinterpret_cast<const int16_t *>(in), n);
}

void OutputFile::WriteSamples(const int16_t *samples, size_t n) {
    const sf_count_t want = static_cast<sf_count_t>(n);
    if (sf_writef_short(file_, samples, want) != want)
        ThrowFailure("writing " + target + " failed: " + sf_strerror(file_));
    for (size_t i = 0; i < n * channels; ++i) fullScaleSamples += (samples[i] == 32767 || samples[i] == -32768);
    frames += n;
}

bool OutputFile::SetChannelMap(const std::vector<int> &map) {
    if (map.size() != channels || frames != 0) return false;
    std::vector<int> copy = map;  // libsndfile takes a mutable array
    return sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, copy.data(),
                      static_cast<int>(copy.size() * sizeof(int))) == SF_TRUE;
}

void OutputFile::Commit() {
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0) {
        Discard();
        ThrowFailure("writing " + target + " failed: " + sf_error_number(closed));
    }
    // On disk before it replaces anything; then the name moves in one step.
    const bool synced = fsync(fd_) == 0;
    const bool shut = close(fd_) == 0;
    fd_ = -1;
    if (!synced || !shut) {
        const std::string why = std::strerror(errno);
        Discard();
        ThrowFailure("writing " + target + " failed: " + why);
    }
    if (chmod(temp_.c_str(), CreationMode()) != 0 || rename(temp_.c_str(), target.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        Discard();
        ThrowFailure("cannot replace " + target + ": " + why);
    }
    UnregisterTemporary(slot_);
    slot_ = -1;
    temp_.clear();
}

// ---- demo signal --------------------------------------------------------------

void WriteDemoSignal(const std::string &path, double seconds, uint32_t sampleRate) {
    if (!(seconds > 0 && seconds <= 3600)) ThrowUsage("demo length must lie in (0, 3600] seconds");
    if (sampleRate < 1000 || sampleRate > 65535) ThrowUsage("demo rate must lie in 1000..65535 Hz");
    OutputFile out(path, sampleRate);
    const uint64_t total = static_cast<uint64_t>(std::llround(seconds * sampleRate));
    const double quarter = static_cast<double>(total) / 4;
    const double twoPi = 6.283185307179586;
    uint32_t noise = 12345;
    std::vector<StereoFrame> buffer(ChunkFrames);
    for (uint64_t at = 0; at < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(ChunkFrames, total - at));
        for (size_t i = 0; i < n; ++i, ++at) {
            const double t = static_cast<double>(at) / sampleRate;
            const unsigned part = std::min(3u, static_cast<unsigned>(at / quarter));
            // A note every half second, decaying, so moves and tails are audible.
            const double note = std::fmod(t, 0.5);
            const double envelope = std::exp(-note * 6.0);
            double left = 0, right = 0;
            if (part == 0) left = std::sin(twoPi * 440.0 * t) * envelope;
            if (part == 1) right = std::sin(twoPi * 660.0 * t) * envelope;
            if (part == 2) left = right = (std::sin(twoPi * 330.0 * t) + std::sin(twoPi * 495.0 * t)) * 0.5 * envelope;
            if (part == 3) {
                noise = noise * 1664525u + 1013904223u;
                const double n1 = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
                const double burst = note < 0.05 ? 1.0 : 0.0;  // 50 ms bursts
                left = n1 * burst;
                right = -n1 * burst * 0.7;
            }
            buffer[i] = StereoFrame{static_cast<int16_t>(std::lround(left * 8000.0)),
                                    static_cast<int16_t>(std::lround(right * 8000.0))};
        }
        out.Write(buffer.data(), n);
    }
    out.Commit();
}

}  // namespace quadfx
