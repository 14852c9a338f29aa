// Audio input of any format libsndfile reads, reduced to 16-bit stereo, and
// the demo signal.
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

#include "common/pcm16/pcm16.h"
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
    if (std::isnan(scaled)) scaled = 0;  // no sample to speak of
    // The difference of two uniform values is triangular over (-1, 1) LSB.
    if (dither_) scaled = std::floor(scaled + (Uniform() - Uniform()) + 0.5);
    int16_t sample;
    Pcm16FromDouble(&scaled, 1.0, &sample, 1);
    return sample;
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

// Bytes of one frame in the file, 0 where the encoding is not a fixed
// number of bytes a sample.
unsigned FrameBytes(const SF_INFO &info) {
    unsigned sample = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW: sample = 1; break;
        case SF_FORMAT_PCM_16: sample = 2; break;
        case SF_FORMAT_PCM_24: sample = 3; break;
        case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: sample = 4; break;
        case SF_FORMAT_DOUBLE: sample = 8; break;
        default: break;
    }
    return sample * static_cast<unsigned>(info.channels);
}

// libsndfile opens a file whose header promises more audio than the file
// holds and quietly plays what is there; its log is the only place that
// says so, as "SIZE (should be SMALLER)" for a chunk or "> file length".
// A data size of 0xFFFFFFFF is what a writer to a pipe puts there, not
// knowing the length: such a file holds what it holds, and is truncated
// only when its data stops inside a frame.
bool LogShowsTruncation(SNDFILE *file, const SF_INFO &info) {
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
        if (dataChunk && claimed == 0xFFFFFFFFll) {
            const unsigned frame = FrameBytes(info);
            if (frame && actual % frame == 0) continue;
            return true;
        }
        if (claimed > actual + (dataChunk ? 0 : 1)) return true;
    }
    return false;
}

// A copy of the stream fd (read to its end) in an unnamed file of TMPDIR,
// positioned at its start; libsndfile then sees a file it can seek in.
int SpoolStream(int fd, const std::string &path) {
    const char *tmp = std::getenv("TMPDIR");
    const std::string folder = tmp && *tmp ? tmp : "/tmp";
    int copy = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy < 0) {
        std::string pattern = folder + "/.quadfx-stream-XXXXXX";
        copy = mkostemp(pattern.data(), O_CLOEXEC);
        if (copy >= 0) unlink(pattern.c_str());
    }
    if (copy < 0) ThrowFailure("cannot keep a copy of the stream " + path + " in " + folder + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string why = std::strerror(errno);
            close(copy);
            ThrowFailure("cannot read " + path + ": " + why);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(copy, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const std::string why = std::strerror(errno);
                close(copy);
                ThrowFailure("cannot keep a copy of the stream " + path + " in " + folder + ": " + why);
            }
            done += w;
        }
    }
    lseek(copy, 0, SEEK_SET);
    return copy;
}

// "; the decoder reported ..." when it did, for the end of a message.
std::string DecoderSaid(const LibraryMessages &messages) {
    return messages.Count() ? "; " + messages.Describe() : "";
}

// Opens path once: a file or device as it is, a stream (a pipe, a FIFO, a
// socket) through a copy.
SNDFILE *OpenInput(const std::string &path, SF_INFO &info) {
    struct stat st {};
    const bool stdinput = path == "-";
    if (stdinput) {
        if (isatty(STDIN_FILENO))
            ThrowUsage("standard input (-) is a terminal; pipe the audio in or name a file");
        if (fstat(STDIN_FILENO, &st) != 0) ThrowFailure(std::string("cannot read standard input: ") + std::strerror(errno));
    } else if (stat(path.c_str(), &st) != 0) {
        return sf_open(path.c_str(), SFM_READ, &info);  // says why
    }
    const bool stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    if (!stream) {
        if (!stdinput) return sf_open(path.c_str(), SFM_READ, &info);
        const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) ThrowFailure(std::string("cannot read standard input: ") + std::strerror(errno));
        SNDFILE *file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
        if (!file) close(fd);
        return file;
    }
    const int fd = stdinput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowFailure("cannot read " + path + ": " + std::strerror(errno));
    const int copy = SpoolStream(fd, stdinput ? std::string("standard input") : path);
    if (!stdinput) close(fd);
    SNDFILE *file = sf_open_fd(copy, SFM_READ, &info, SF_TRUE);
    if (!file) close(copy);
    return file;
}

}  // namespace

InputFile::InputFile(const std::string &path, bool dither) : path(path), reducer_(dither) {
    SF_INFO info{};
    {
        LibraryMessages::Catch catching(decoder);
        file_ = OpenInput(path, info);
    }
    if (!file_) ThrowFailure("cannot read " + path + ": " + sf_strerror(nullptr) + DecoderSaid(decoder));
    try {
        if (info.channels < 1 || info.channels > 2)
            ThrowFailure(path + " has " + std::to_string(info.channels) +
                         " channels; only mono and stereo can be processed");
        if (info.samplerate < 1 || info.samplerate > 65535)
            ThrowFailure(path + " is sampled at " + std::to_string(info.samplerate) +
                         " Hz; the operators take rates up to 65535 Hz");
        if (info.frames < 0 || info.frames == SF_COUNT_MAX)
            ThrowFailure(path + " does not say how long it is");
        if (LogShowsTruncation(file_, info))
            ThrowFailure(path + " is truncated: its header promises more audio than the file holds");
    } catch (...) {
        sf_close(file_);
        throw;
    }
    sampleRate = static_cast<uint32_t>(info.samplerate);
    channels = static_cast<unsigned>(info.channels);
    frames = static_cast<uint64_t>(info.frames);
    deep = !AtMost16Bits(info.format);
    if (deep) doubleBuffer_.resize(ChunkFrames * channels);
    if (channels == 1) shortBuffer_.resize(ChunkFrames);
}

InputFile::~InputFile() {
    LibraryMessages::Catch catching(decoder);
    if (file_) sf_close(file_);
}

void InputFile::Read(StereoFrame *out, size_t n) {
    static_assert(sizeof(StereoFrame) == 2 * sizeof(int16_t));
    while (n > 0) {
        const size_t chunk = std::min(n, ChunkFrames);
        const sf_count_t want = static_cast<sf_count_t>(chunk);
        // Stereo samples go straight into the frames; mono ones are spread after.
        int16_t *samples = channels == 2 ? reinterpret_cast<int16_t *>(out) : shortBuffer_.data();
        sf_count_t got;
        {
            LibraryMessages::Catch catching(decoder);
            got = deep ? sf_readf_double(file_, doubleBuffer_.data(), want) : sf_readf_short(file_, samples, want);
        }
        if (got != want)
            ThrowFailure(path + " ends after " + std::to_string(position + std::max<sf_count_t>(got, 0)) +
                         " of its " + std::to_string(frames) + " frames (truncated or damaged" +
                         DecoderSaid(decoder) + ")");
        if (deep) {
            const size_t count = chunk * channels;
            clippedSamples += Pcm16FromDouble(doubleBuffer_.data(), 32768.0, samples, count);
            if (reducer_.Dithers()) {
                // Dithered from the clamped value, so full scale stays in reach.
                for (size_t i = 0; i < count; ++i) {
                    const double x = doubleBuffer_[i];
                    samples[i] = reducer_.Reduce((std::isnan(x) ? 0.0 : std::clamp(x, -1.0, 1.0)) * 32768.0);
                }
            }
        }
        if (channels == 1)
            for (size_t f = 0; f < chunk; ++f) out[f] = StereoFrame{samples[f], samples[f]};
        position += chunk;
        out += chunk;
        n -= chunk;
    }
}

// ---- demo signal --------------------------------------------------------------

void WriteDemoSignal(const std::string &path, double seconds, uint32_t sampleRate) {
    if (!(seconds > 0 && seconds <= 3600)) ThrowUsage("demo length must lie in (0, 3600] seconds");
    if (sampleRate < 1000 || sampleRate > 65535) ThrowUsage("demo rate must lie in 1000..65535 Hz");
    const uint64_t total = static_cast<uint64_t>(std::llround(seconds * sampleRate));
    if (total == 0) ThrowUsage("demo length is less than one frame at " + std::to_string(sampleRate) + " Hz");
    OutputFile out(path, sampleRate, 2, total);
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
