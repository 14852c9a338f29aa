// The analyses behind `quadfx plot`: test signals through the real
// deliverables, decoded and measured.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/panner/panner.h"
#include "common/signal/signal.h"
#include "host/catalogue/catalogue.h"
#include "host/monitor/monitor.h"
#include "host/quadfx/quadfx.h"
#include "host/matrix/matrix_analysis.h"

namespace fs = std::filesystem;

namespace quadfx {

namespace {

struct StereoSignal {
    uint32_t rate = 0;
    std::vector<int16_t> left, right;
};

// A fresh folder under the system's temporary folder, removed with its files.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "quadfx-plot-XXXXXX").string();
        if (!mkdtemp(pattern.data())) ThrowFailure("cannot make a scratch folder in " + fs::temp_directory_path().string());
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    std::string operator/(const std::string &name) const { return (fs::path(path_) / name).string(); }

private:
    std::string path_;
};

void WriteSignal(const std::string &path, const StereoSignal &signal) {
    OutputFile out(path, signal.rate);
    std::vector<StereoFrame> frames(signal.left.size());
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = StereoFrame{signal.left[i], signal.right[i]};
    out.Write(frames.data(), frames.size());
    out.Commit();
}

StereoSignal ReadSignal(const std::string &path) {
    InputFile in(path, true);
    std::vector<StereoFrame> frames(static_cast<size_t>(in.frames));
    in.Read(frames.data(), frames.size());
    StereoSignal signal;
    signal.rate = in.sampleRate;
    for (const StereoFrame &f : frames) {
        signal.left.push_back(f.left);
        signal.right.push_back(f.right);
    }
    return signal;
}

// The operator over the signal exactly as `quadfx process` runs it, its
// gadgets set to values as its instance starts.
StereoSignal RunOperator(const Operator &op, const GadgetValues &values, const StereoSignal &input, uint32_t seed) {
    ScratchFolder folder;
    WriteSignal(folder / "in.wav", input);
    ProcessOptions options;
    options.seed = seed;
    options.values = &values;
    ProcessFile(op, folder / "in.wav", folder / "out.wav", options);
    return ReadSignal(folder / "out.wav");
}

size_t Frames(double seconds, uint32_t rate) {
    return std::max<size_t>(1, static_cast<size_t>(std::llround(seconds * rate)));
}

// White noise, the same in both channels, about -13 dBFS RMS; repeatable.
StereoSignal Noise(size_t frames, uint32_t rate) {
    StereoSignal s;
    s.rate = rate;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < frames; ++i) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const auto v = static_cast<int16_t>(static_cast<int64_t>(z % 24001) - 12000);
        s.left.push_back(v);
        s.right.push_back(v);
    }
    return s;
}

constexpr double ImpulseHeight = 16384;  // -6 dBFS on both inputs

constexpr double Half = 0.707106781;

// Frames each part of the level test leaves out at its start and end: the
// rear path (the test signal's own quarter turn, an operator's shifter and
// the decoder's) holds up to 3 x 256 samples, and a little more settles.
constexpr size_t LevelMargin = 1536;

// Noise in each part in turn (left, right, centre, rear), partFrames each,
// encoded as the matrix does: left and right alone, the centre at Half in
// both channels, the rear turned a quarter turn by the encoders' shifter at
// unit gain, +Half left and -Half right. Decoded, each part comes out at
// the noise's own level (about -19 dBFS RMS) in its own feed.
StereoSignal PartsInTurn(size_t partFrames, uint32_t rate) {
    QuadratureFilter shifter{};
    shifter.window = WindowSpec{WindowHamming, .54};
    shifter.taps = 511;
    if (!QuadratureDesign(&shifter)) {
        QuadratureRelease(&shifter);
        ThrowFailure("no memory for the level test's phase shifter");
    }
    QuadratureReset(&shifter);
    const size_t frames = 4 * partFrames;
    std::vector<int16_t> noise(frames);
    uint64_t state = 0x5DEECE66Dull;
    for (int16_t &n : noise) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        n = static_cast<int16_t>(static_cast<int64_t>(z % 7501) - 3750);  // 2165 RMS, -23.6 dBFS
    }
    std::vector<double> turned(frames);
    QuadratureBlockPlain(&shifter, noise.data(), turned.data(), static_cast<uint32_t>(frames));
    QuadratureRelease(&shifter);
    const double unit = 1 / MatrixDecoder::ShifterGain();

    StereoSignal s;
    s.rate = rate;
    s.left.resize(frames);
    s.right.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        const size_t part = i / partFrames;
        double l = 0, r = 0;
        if (part == DecodedLeft) l = noise[i];
        if (part == DecodedRight) r = noise[i];
        if (part == DecodedCentre) l = r = Half * noise[i];
        if (part == DecodedRear) {
            l = Half * turned[i] * unit;
            r = -l;
        }
        s.left[i] = static_cast<int16_t>(std::lround(l));
        s.right[i] = static_cast<int16_t>(std::lround(r));
    }
    return s;
}

// RMS level in dBFS of each part in its own decoded feed, within its turn.
std::array<double, 4> PartLevels(const std::vector<DecodedFrame> &decoded, size_t partFrames) {
    std::array<double, 4> level{};
    for (int part = 0; part < 4; ++part) {
        const size_t from = part * partFrames + LevelMargin, to = (part + 1) * partFrames - LevelMargin / 2;
        double sum = 0;
        for (size_t i = from; i < to && i < decoded.size(); ++i) sum += decoded[i][part] * decoded[i][part];
        const double meanSquare = to > from ? sum / static_cast<double>(to - from) : 0;
        level[part] = meanSquare > 0 ? 10 * std::log10(meanSquare / (32768.0 * 32768.0)) : -200;
    }
    return level;
}

std::string Title(const Operator &op, const GadgetValues &values) {
    const std::string settings = SettingsText(op, values);
    return settings.empty() ? op.name : op.name + ": " + settings;
}

void CheckPanner(const Operator &op) {
    if (op.instanceSize != sizeof(PannerState))
        ThrowFailure(op.name + " does not have a panner's instance (" + std::to_string(op.instanceSize) +
                     " bytes, a panner has " + std::to_string(sizeof(PannerState)) + ")");
}

// What a panner's two modulators are after its set-up and reset.
PannerMotion Probe(const Operator &op, uint32_t rate, uint64_t frames, uint32_t seed) {
    PannerMotion m{};
    InspectInstance(op, rate, frames, seed, [&](void *instance) { m = PannerMotionOf(instance); });
    return m;
}

// A window the source crosses only a small part of the square in (a
// longer one blurs a fast path), long enough to keep the noise of the
// estimate low: 0.08 of the square at the path's brisk speed (its 90th
// percentile), within 30 .. 250 ms and a tenth of the test.
double MeasuringWindow(const std::vector<PathPoint> &requested, double seconds) {
    std::vector<double> speeds;
    for (size_t i = 1; i < requested.size(); ++i) {
        const double dt = requested[i].seconds - requested[i - 1].seconds;
        if (dt > 0)
            speeds.push_back(std::hypot(requested[i].x - requested[i - 1].x, requested[i].y - requested[i - 1].y) / dt);
    }
    double window = 0.25;
    if (!speeds.empty()) {
        std::nth_element(speeds.begin(), speeds.begin() + speeds.size() * 9 / 10, speeds.end());
        const double brisk = speeds[speeds.size() * 9 / 10];
        if (brisk > 0) window = std::clamp(0.08 / brisk, 0.03, 0.25);
    }
    return std::min(window, seconds / 10);
}

}  // namespace

PlotKind PlotKindOf(const std::string &name) {
    const OperatorRow *row = FindOperatorRow(name);
    if (!row) return PlotKind::Levels;
    switch (row->family) {
        case OperatorFamily::Placement:
        case OperatorFamily::Motion: return PlotKind::Path;
        case OperatorFamily::Reverb:
        case OperatorFamily::Delay: return PlotKind::Envelope;
        case OperatorFamily::Mixer: break;
    }
    return PlotKind::Levels;
}

std::string SettingsText(const Operator &op, const GadgetValues &values) {
    std::string text;
    for (size_t i = 0; i < op.gadgets.size() && i < values.size(); ++i) {
        const Gadget &g = op.gadgets[i];
        std::string value;
        if (g.kind == GadgetChoice) {
            const auto at = static_cast<size_t>(values[i]);
            value = at < g.entryIds.size() ? CatalogueOrId(g.entryIds[at]) : std::to_string(values[i]);
        } else {
            value = std::to_string(values[i]);
            if (g.unitId) value += " " + CatalogueOrId(g.unitId);
        }
        text += (text.empty() ? "" : ", ") + CatalogueOrId(g.labelId) + ": " + value;
    }
    return text;
}

double PannerPlotSeconds(const Operator &op, const PlotOptions &options) {
    CheckPanner(op);
    const uint32_t rate = options.sampleRate;
    // Two spans tell a rate of its own (the same step in both) from one
    // counted per span.
    const PannerMotion a = Probe(op, rate, 10ull * rate, options.seed);
    const PannerMotion b = Probe(op, rate, 5ull * rate, options.seed);
    double seconds = 0;
    for (int axis = 0; axis < 2; ++axis) {
        if (a.kind[axis] == Ramp) seconds = std::max(seconds, 4.0);
        if (a.kind[axis] != Periodic) continue;
        if (a.hold[axis] > 0)
            seconds = std::max(seconds, std::clamp(8 * a.hold[axis] / rate, 4.0, 60.0));
        else if (a.step[axis] > 0 && a.step[axis] == b.step[axis])
            seconds = std::max(seconds, 2 * M_PI / a.step[axis] / rate);
        else
            seconds = std::max(seconds, 4.0);
    }
    return seconds > 0 ? std::clamp(seconds, 0.5, 60.0) : 2.0;
}

std::vector<PathPoint> RequestedPath(const Operator &op, const GadgetValues &values, uint32_t rate, uint64_t frames,
                                     std::optional<uint32_t> seed, size_t points, uint16_t *taps) {
    CheckPanner(op);
    // Every sample in order, as the encoder follows it (a random path moves on).
    const size_t every = std::max<size_t>(1, frames / std::max<size_t>(1, points));
    std::vector<PathPoint> path;
    InspectInstance(op, rate, frames, seed, [&](void *instance) {
        const PannerMotion motion = PannerMotionOf(instance);
        if (taps) *taps = motion.taps;
        for (uint32_t i = 0; i < motion.samples; ++i) {
            const PannerPoint at = PannerRequestedPoint(instance, i);
            if (i % every == 0 || i + 1 == motion.samples) path.push_back({at.x, at.y, static_cast<double>(i) / rate});
        }
    }, &values);
    return path;
}

PathPicture AnalysePanner(const Operator &op, const GadgetValues &values, const PlotOptions &options) {
    CheckPanner(op);
    WriteGadgets(op, values);
    const uint32_t rate = options.sampleRate;
    const double seconds = options.seconds ? *options.seconds : PannerPlotSeconds(op, options);
    const size_t frames = Frames(seconds, rate);

    PathPicture picture;
    picture.title = Title(op, values);
    uint16_t taps = 0;
    picture.requested = RequestedPath(op, values, rate, frames, options.seed, 4000, &taps);

    // The path heard: noise through the deliverable, decoded, measured.
    const StereoSignal encoded = RunOperator(op, values, Noise(frames, rate), options.seed);
    const double window = MeasuringWindow(picture.requested, seconds);
    picture.measured = MeasurePath(DecodeAll(encoded.left, encoded.right), rate, window, 2);

    char subtitle[160];
    std::snprintf(subtitle, sizeof subtitle, "%.2f s of noise at %u Hz, seed %u; measured over %.0f ms every %.0f ms",
                  seconds, rate, options.seed, window * 1000, window * 500);
    picture.subtitle = subtitle;
    // The decoder and the measurement undo the long shifter; a short one
    // turns the rear part by much less than a quarter turn at most
    // frequencies, so its rear part does not come back where it belongs.
    if (taps != PannerLongTaps)
        picture.note = "its rear part passes a " + std::to_string(taps) + "-tap phase shifter, not the " +
                       std::to_string(PannerLongTaps) + "-tap one the decoder undoes: the measured point is off";
    return picture;
}

EnvelopePicture AnalyseImpulse(const Operator &op, const GadgetValues &values, const PlotOptions &options) {
    const uint32_t rate = options.sampleRate;
    double seconds = 2;
    if (op.name == "quadverb") seconds = 4;
    if (op.name == "quadechomid") seconds = 0.25;
    if (op.name == "quadechotwin") seconds = 3;
    if (options.seconds) seconds = *options.seconds;
    const size_t frames = Frames(seconds, rate);

    StereoSignal impulse;
    impulse.rate = rate;
    impulse.left.assign(frames, 0);
    impulse.right.assign(frames, 0);
    impulse.left[0] = impulse.right[0] = static_cast<int16_t>(ImpulseHeight);
    const StereoSignal out = RunOperator(op, values, impulse, options.seed);

    EnvelopePicture picture;
    picture.title = Title(op, values);
    const size_t perPoint = std::max<size_t>(1, frames / 1000);
    picture.secondsPerPoint = static_cast<double>(perPoint) / rate;
    picture.floorDb = -90;
    auto envelope = [&](const std::vector<int16_t> &channel) {
        std::vector<double> db;
        for (size_t at = 0; at < channel.size(); at += perPoint) {
            int peak = 0;
            for (size_t i = at; i < std::min(channel.size(), at + perPoint); ++i)
                peak = std::max(peak, std::abs(static_cast<int>(channel[i])));
            db.push_back(peak > 0 ? 20 * std::log10(peak / ImpulseHeight) : -200);
        }
        return db;
    };
    picture.leftDb = envelope(out.left);
    picture.rightDb = envelope(out.right);
    char subtitle[160];
    std::snprintf(subtitle, sizeof subtitle,
                  "impulse of -6 dBFS on both inputs at 0 s, %u Hz; peak per %.2f ms in dB relative to it", rate,
                  picture.secondsPerPoint * 1000);
    picture.subtitle = subtitle;
    return picture;
}

LevelsPicture AnalyseLevels(const Operator &op, const GadgetValues &values, const PlotOptions &options) {
    const uint32_t rate = options.sampleRate;
    const double seconds = options.seconds ? *options.seconds : std::max(2.0, 4.0 * 4 * LevelMargin / rate);
    const size_t partFrames = Frames(seconds / 4, rate);
    if (partFrames < 4 * LevelMargin) {
        char why[96];
        std::snprintf(why, sizeof why, "--seconds is too short for the level test at %u Hz; give at least %.2f", rate,
                      4.0 * 4 * LevelMargin / rate);
        ThrowUsage(why);
    }
    const StereoSignal input = PartsInTurn(partFrames, rate);
    const StereoSignal output = RunOperator(op, values, input, options.seed);

    LevelsPicture picture;
    picture.title = Title(op, values);
    picture.beforeDb = PartLevels(DecodeAll(input.left, input.right), partFrames);
    picture.afterDb = PartLevels(DecodeAll(output.left, output.right), partFrames);
    char subtitle[200];
    std::snprintf(subtitle, sizeof subtitle,
                  "noise in left, right, centre and rear in turn, %.2f s each; each part's RMS in its own decoded feed",
                  static_cast<double>(partFrames) / rate);
    picture.subtitle = subtitle;
    // The title gives the settings, the bars the decoder's measure: the two
    // differ by design (docs/operators.md, quadrebalance).
    picture.explanation =
        "the bars are what a decoder measures, not the settings: the encoding mixes the parts, "
        "and neighbouring feeds share each at -3 dB";
    return picture;
}

FileAnalysis AnalyseFile(const std::string &path) {
    InputFile in(path, true);
    FileAnalysis analysis;
    analysis.sampleRate = in.sampleRate;
    analysis.seconds = static_cast<double>(in.frames) / in.sampleRate;
    // About 150 windows, overlapping by half; 50 ms at least keeps the noise of the estimate low.
    const double window = std::clamp(analysis.seconds / 150, 0.05, 2.0);
    PathMeter meter(in.sampleRate, window, 2);
    CoherenceMeter coherence;
    MatrixDecoder decoder;
    constexpr size_t Chunk = 16384;
    std::vector<StereoFrame> frames(Chunk);
    std::vector<int16_t> lt(Chunk), rt(Chunk);
    std::vector<DecodedFrame> decoded;
    for (uint64_t done = 0; done < in.frames;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(Chunk, in.frames - done));
        in.Read(frames.data(), n);
        for (size_t i = 0; i < n; ++i) {
            lt[i] = frames[i].left;
            rt[i] = frames[i].right;
        }
        decoder.Process(lt.data(), rt.data(), n, decoded);
        meter.Add(decoded.data(), n);
        coherence.Add(lt.data(), rt.data(), n);
        done += n;
    }
    analysis.coherence = coherence.Value();
    analysis.matrixEncoded = !(analysis.coherence < MatrixCoherenceThreshold);

    PathPicture &picture = analysis.picture;
    picture.title = fs::path(path).filename().string();
    picture.measured = meter.Path();
    picture.levels = meter.Levels();
    char text[200];
    if (std::isnan(analysis.coherence))
        std::snprintf(text, sizeof text, "%.2f s at %u Hz, too short or quiet to judge its matrix coherence",
                      analysis.seconds, analysis.sampleRate);
    else
        std::snprintf(text, sizeof text, "%.2f s at %u Hz, matrix coherence %.2f; measured over %.0f ms every %.0f ms",
                      analysis.seconds, analysis.sampleRate, analysis.coherence, window * 1000, window * 500);
    picture.subtitle = text;
    if (!analysis.matrixEncoded) {
        std::snprintf(text, sizeof text,
                      "not matrix-encoded: the two channels are largely independent (coherence %.2f); "
                      "the positions mean little",
                      analysis.coherence);
        picture.note = text;
    }
    return analysis;
}

}  // namespace quadfx
