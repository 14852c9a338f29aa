// quadfx decode: an encoded stereo file into its four decoded feeds.
#include <sndfile.h>

#include <cmath>
#include <cstdio>

#include "common/pcm16/pcm16.h"
#include "host/monitor/monitor.h"
#include "host/binaural/binaural.h"
#include "host/matrix/matrix_analysis.h"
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

DecodeSummary DecodeFile(const std::string &inPath, const std::string &outPath) {
    CheckDistinctFiles(inPath, outPath);
    OutputFormatFor(outPath, 44100, 4);  // an impossible container is a usage error, found early
    InputFile in(inPath, true);
    OutputFile out(outPath, in.sampleRate, 4, in.frames);  // the length picks RF64 past 4 GiB
    if (!out.SetChannelMap(DecodedChannelMap()))
        ThrowUsage(outPath + ": this container cannot name the four channels; use .wav");

    MatrixDecoder decoder;
    PathMeter levels(in.sampleRate, 1);
    std::vector<int16_t> samples(4 * Chunk);
    std::vector<DecodedFrame> decoded;
    DecodeSummary summary;
    summary.sampleRate = in.sampleRate;
    // The feeds lag the input by the decoder's Latency.
    FeedAligned<int16_t>(
        in, MatrixDecoder::Latency,
        [&](const int16_t *lt, const int16_t *rt, size_t n) { decoder.Process(lt, rt, n, decoded); },
        [&](size_t first, size_t n) {
            levels.Add(decoded.data() + first, n - first);
            static_assert(sizeof(DecodedFrame) == 4 * sizeof(double));
            summary.clippedSamples += Pcm16FromDouble(reinterpret_cast<const double *>(decoded.data() + first), 1.0,
                                                    samples.data(), 4 * (n - first));
            out.WriteSamples(samples.data(), n - first);
        });
    out.Commit();
    summary.frames = out.frames;
    summary.levelsDb = levels.Levels();
    return summary;
}

namespace {

double LevelDb(double sumOfSquares, uint64_t count) {
    if (count == 0 || sumOfSquares <= 0) return -200;
    return 10 * std::log10(sumOfSquares / static_cast<double>(count) / (32768.0 * 32768.0));
}

}  // namespace

DecodeSummary DecodeHeadphones(const std::string &inPath, const std::string &outPath, const std::string &sofa) {
    CheckDistinctFiles(inPath, outPath);
    OutputFormatFor(outPath, 44100, 2);
    InputFile in(inPath, true);
    SpeakerResponses responses;
    try {
        responses = LoadSpeakerResponses(sofa, in.sampleRate);
    } catch (const SofaError &e) {
        ThrowFailure(e.what());
    }
    // A file has no use for low latency: partitions of 512 frames or more
    // (fewer products per frame) run about 1.5 times as fast as the 256 a
    // plug-in's monitor takes at 48 kHz.
    constexpr size_t FilePartition = 512;
    HeadphoneMonitor monitor(responses, std::max(FilePartition, EarConvolver::DefaultPartition(responses.length)));
    OutputFile out(outPath, in.sampleRate, 2);

    std::vector<double> left(Chunk), right(Chunk);
    std::vector<StereoFrame> samples(Chunk);
    DecodeSummary summary;
    summary.sampleRate = in.sampleRate;
    summary.channels = 2;
    summary.sofa = sofa;
    summary.latency = monitor.Latency();
    double powerLeft = 0, powerRight = 0;
    uint64_t clipped = 0;
    FeedAligned<double>(
        in, monitor.Latency(),
        [&](const double *lt, const double *rt, size_t n) { monitor.Process(lt, rt, n, left.data(), right.data()); },
        [&](size_t first, size_t n) {
            for (size_t i = first; i < n; ++i) {
                powerLeft += left[i] * left[i];
                powerRight += right[i] * right[i];
            }
            clipped += Pcm16FromDoublePair(left.data() + first, right.data() + first,
                                           reinterpret_cast<int16_t *>(samples.data()), n - first);
            out.Write(samples.data(), n - first);
        });
    out.Commit();
    summary.frames = out.frames;
    summary.clippedSamples = clipped;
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
                      "levels %s / %s dBFS, %llu samples clipped, %u frames of latency taken off",
                      out.c_str(), static_cast<unsigned long long>(s.frames),
                      s.sampleRate ? static_cast<double>(s.frames) / s.sampleRate : 0.0, s.sampleRate,
                      s.sofa.c_str(), level(s.levelsDb[0]).c_str(), level(s.levelsDb[1]).c_str(),
                      static_cast<unsigned long long>(s.clippedSamples), s.latency);
        return line;
    }
    std::snprintf(line, sizeof line,
                  "%s: %llu frames, %.3f s at %u Hz, 4 channels (left, right, centre, rear), "
                  "levels %s / %s / %s / %s dBFS, %llu samples clipped",
                  out.c_str(), static_cast<unsigned long long>(s.frames),
                  s.sampleRate ? static_cast<double>(s.frames) / s.sampleRate : 0.0, s.sampleRate,
                  level(s.levelsDb[0]).c_str(), level(s.levelsDb[1]).c_str(), level(s.levelsDb[2]).c_str(),
                  level(s.levelsDb[3]).c_str(), static_cast<unsigned long long>(s.clippedSamples));
    return line;
}

}  // namespace quadfx
