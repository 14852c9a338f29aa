// quadfx decode: an encoded stereo file into its four decoded feeds.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "common/pcm16/pcm16.h"
#include "host/monitor/monitor.h"
#include "host/monitor/headphones_library.h"
#include "host/matrix/matrix_analysis.h"
#include "host/module/module.h"
#include "host/quadfx/audio_file.h"

namespace quadfx {

namespace {

constexpr size_t Chunk = 4096;

// Feeds IN's channels through a process that lags them by `latency` frames,
// Chunk frames a call (the file, then `latency` frames of silence), and hands
// on what lines up with IN: process(lt, rt, n) computes n frames, emit(first,
// n) takes frames [first, n) of them. OUT is as long as IN.
template <typename Sample, typename Process, typename Emit>
void FeedAligned(InputFile &in, uint32_t latency, Process &&process, Emit &&emit) {
    std::vector<StereoFrame> frames(Chunk);
    std::vector<Sample> lt(Chunk), rt(Chunk);
    uint64_t skip = latency;
    const uint64_t total = in.frames + latency;
    for (uint64_t fed = 0; fed < total;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(Chunk, total - fed));
        const size_t fromFile = static_cast<size_t>(std::min<uint64_t>(n, in.frames - std::min(in.frames, fed)));
        in.Read(frames.data(), fromFile);
        for (size_t i = 0; i < n; ++i) {
            lt[i] = i < fromFile ? frames[i].left : 0;
            rt[i] = i < fromFile ? frames[i].right : 0;
        }
        process(lt.data(), rt.data(), n);
        fed += n;
        const size_t first = static_cast<size_t>(std::min<uint64_t>(skip, n));
        skip -= first;
        emit(first, n);
    }
}

}  // namespace

const std::vector<int> &DecodedChannelMap() {
    static const std::vector<int> map = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                                         SF_CHANNEL_MAP_REAR_CENTER};
    return map;
}

namespace {

double LevelDb(double sumOfSquares, uint64_t count) {
    if (count == 0 || sumOfSquares <= 0) return -200;
    return 10 * std::log10(sumOfSquares / static_cast<double>(count) / (32768.0 * 32768.0));
}

// Interleaved samples at sample scale into OUT: rounded to 16 bits (beyond
// full scale clipped and counted, as Pcm16FromDouble counts) or as floats
// (nothing clips).
class SampleWriter {
public:
    SampleWriter(OutputFile &out, bool floats, unsigned channels)
        : out_(out), floats_(floats), shorts_(floats ? 0 : channels * Chunk), singles_(floats ? channels * Chunk : 0) {}
    // n frames of the interleaved values.
    void Write(const double *values, size_t n) {
        const size_t count = n * out_.channels;
        if (floats_) {
            for (size_t i = 0; i < count; ++i) singles_[i] = static_cast<float>(values[i] / 32768.0);
            out_.WriteFloats(singles_.data(), n);
        } else {
            clipped += Pcm16FromDouble(values, 1.0, shorts_.data(), count);
            out_.WriteSamples(shorts_.data(), n);
        }
    }
    // n frames of two channels apart.
    void WritePair(const double *left, const double *right, size_t n) {
        if (floats_) {
            for (size_t i = 0; i < n; ++i) {
                singles_[2 * i] = static_cast<float>(left[i] / 32768.0);
                singles_[2 * i + 1] = static_cast<float>(right[i] / 32768.0);
            }
            out_.WriteFloats(singles_.data(), n);
        } else {
            clipped += Pcm16FromDoublePair(left, right, shorts_.data(), n);
            out_.WriteSamples(shorts_.data(), n);
        }
    }
    uint64_t clipped = 0;

private:
    OutputFile &out_;
    bool floats_;
    std::vector<int16_t> shorts_;
    std::vector<float> singles_;
};

}  // namespace

DecodeSummary DecodeFile(const std::string &inPath, const std::string &outPath, const DecodeOptions &options) {
    CheckDistinctFiles(inPath, outPath);
    OutputFormatFor(outPath, 44100, 4, 0, options.floats);  // an impossible container is a usage error, found early
    InputFile in(inPath, true);
    OutputFile out(outPath, in.sampleRate, 4, in.frames, options.floats);  // the length picks RF64 past 4 GiB
    if (!out.SetChannelMap(DecodedChannelMap()))
        ThrowUsage(outPath + ": this container cannot name the four channels; use .wav");

    PathMeter levels(in.sampleRate, 1);
    SampleWriter writer(out, options.floats, 4);
    std::vector<double> interleaved(4 * Chunk);
    std::vector<DecodedFrame> decoded;
    DecodeSummary summary;
    summary.sampleRate = in.sampleRate;
    summary.steering = options.steering;
    summary.floats = options.floats;
    auto emit = [&](size_t first, size_t n) {
        levels.Add(decoded.data() + first, n - first);
        size_t k = 0;
        for (size_t i = first; i < n; ++i)
            for (int ch = 0; ch < 4; ++ch) interleaved[k++] = decoded[i][ch];
        writer.Write(interleaved.data(), n - first);
    };
    if (options.steering == Steering::Passive) {
        // The feeds lag the input by the decoder's Latency.
        MatrixDecoder decoder;
        FeedAligned<int16_t>(
            in, MatrixDecoder::Latency,
            [&](const int16_t *lt, const int16_t *rt, size_t n) { decoder.Process(lt, rt, n, decoded); }, emit);
    } else {
        SteeredDecoder decoder(FeedLayout(), in.sampleRate);
        std::array<std::vector<double>, 4> feeds;
        for (auto &f : feeds) f.resize(Chunk);
        double *const out4[4] = {feeds[0].data(), feeds[1].data(), feeds[2].data(), feeds[3].data()};
        decoded.resize(Chunk);
        FeedAligned<double>(
            in, SteeredDecoder::Latency,
            [&](const double *lt, const double *rt, size_t n) {
                decoder.Process(lt, rt, n, out4);
                for (size_t i = 0; i < n; ++i) decoded[i] = {feeds[0][i], feeds[1][i], feeds[2][i], feeds[3][i]};
            },
            emit);
    }
    out.Commit();
    summary.frames = out.frames;
    summary.clippedSamples = writer.clipped;
    summary.levelsDb = levels.Levels();
    return summary;
}

namespace {

// libquadfx_headphones.so, opened on first use; a failure when it cannot be.
const HeadphonesLibrary &Headphones() {
    static const OpenedModule opened =
        OpenModule(kHeadphonesLibraryFile, kHeadphonesLibraryEntry, "the headphone renderer");
    if (!opened.entry) ThrowFailure(opened.error);
    return *reinterpret_cast<HeadphonesLibraryEntry>(opened.entry)();
}

}  // namespace

DecodeSummary DecodeHeadphones(const std::string &inPath, const std::string &outPath, const std::string &sofaPath,
                               const DecodeOptions &options) {
    CheckDistinctFiles(inPath, outPath);
    OutputFormatFor(outPath, 44100, 2, 0, options.floats);
    const HeadphonesLibrary &library = Headphones();
    const std::string sofa = sofaPath.empty() ? library.defaultSofa() : sofaPath;
    InputFile in(inPath, true);
    // A file has no use for low latency: partitions of 1024 frames or more
    // (fewer products and transforms per frame) run faster than the 256 a
    // plug-in's monitor takes at 48 kHz, and where a response fits in one,
    // blocks as long as its FFT allows (about 1500 frames at 48 kHz).
    constexpr size_t FilePartition = 1024;
    char why[512] = "";
    const std::unique_ptr<HeadphoneMonitorHandle, void (*)(HeadphoneMonitorHandle *)> opened(
        library.open(sofa.c_str(), in.sampleRate, options.steering == Steering::Active, FilePartition, why, sizeof why),
        library.close);
    if (!opened) ThrowFailure(why);
    HeadphoneMonitorHandle *const monitor = opened.get();
    OutputFile out(outPath, in.sampleRate, 2, 0, options.floats);

    std::vector<double> left(Chunk), right(Chunk);
    SampleWriter writer(out, options.floats, 2);
    DecodeSummary summary;
    summary.sampleRate = in.sampleRate;
    summary.channels = 2;
    summary.sofa = sofa;
    summary.latency = library.latency(monitor);
    summary.steering = options.steering;
    summary.floats = options.floats;
    double powerLeft = 0, powerRight = 0;
    FeedAligned<double>(
        in, summary.latency,
        [&](const double *lt, const double *rt, size_t n) { library.process(monitor, lt, rt, n, left.data(), right.data()); },
        [&](size_t first, size_t n) {
            double sumLeft = 0, sumRight = 0;  // kept in registers, not in the captured totals
            for (size_t i = first; i < n; ++i) {
                sumLeft += left[i] * left[i];
                sumRight += right[i] * right[i];
            }
            powerLeft += sumLeft;
            powerRight += sumRight;
            writer.WritePair(left.data() + first, right.data() + first, n - first);
        });
    out.Commit();
    summary.frames = out.frames;
    summary.clippedSamples = writer.clipped;
    summary.levelsDb = {LevelDb(powerLeft, summary.frames), LevelDb(powerRight, summary.frames), -200, -200};
    return summary;
}

std::string FormatDecodeSummary(const std::string &out, const DecodeSummary &s) {
    char line[1024];
    auto level = [](double db) {
        char text[16];
        if (db <= -199)
            std::snprintf(text, sizeof text, "silent");
        else
            std::snprintf(text, sizeof text, "%.1f", db);
        return std::string(text);
    };
    if (s.channels == 2) {
        std::snprintf(line, sizeof line,
                      "%s: %llu frames, %.3f s at %u Hz, 2 channels (left ear, right ear) through %s, "
                      "levels %s / %s dBFS, %llu samples clipped, %u frames of latency taken off, %s steering",
                      out.c_str(), static_cast<unsigned long long>(s.frames),
                      s.sampleRate ? static_cast<double>(s.frames) / s.sampleRate : 0.0, s.sampleRate,
                      s.sofa.c_str(), level(s.levelsDb[0]).c_str(), level(s.levelsDb[1]).c_str(),
                      static_cast<unsigned long long>(s.clippedSamples), s.latency,
                      s.steering == Steering::Active ? "active" : "passive");
        return line;
    }
    std::snprintf(line, sizeof line,
                  "%s: %llu frames, %.3f s at %u Hz, 4 channels (left, right, centre, rear), "
                  "levels %s / %s / %s / %s dBFS, %llu samples clipped",
                  out.c_str(), static_cast<unsigned long long>(s.frames),
                  s.sampleRate ? static_cast<double>(s.frames) / s.sampleRate : 0.0, s.sampleRate,
                  level(s.levelsDb[0]).c_str(), level(s.levelsDb[1]).c_str(), level(s.levelsDb[2]).c_str(),
                  level(s.levelsDb[3]).c_str(), static_cast<unsigned long long>(s.clippedSamples));
    return s.steering == Steering::Active ? std::string(line) + ", active steering" : std::string(line);
}

}  // namespace quadfx
