// Seeing and hearing what the operators do: `quadfx decode` turns an
// encoded stereo file into its four feeds, `quadfx plot` draws an
// operator's path, impulse response or feed levels, or the measured path of
// any encoded file. Every operator runs as `quadfx process` runs it
// (ProcessFile on test signals in a scratch folder), every started instance
// as InspectInstance serves it.
#ifndef QUADFX_HOST_MONITOR_H
#define QUADFX_HOST_MONITOR_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/matrix/steering.h"
#include "host/plot/plot.h"
#include "host/engine/engine.h"

namespace quadfx {

// ---- decoding a file ----------------------------------------------------------

struct DecodeOptions {
    Steering steering = Steering::Passive;  // the file decode's default; --headphones takes Active
    bool floats = false;                    // 32-bit float samples: nothing clips
};

struct DecodeSummary {
    uint64_t frames = 0;               // frames written, as many as the input holds
    uint32_t sampleRate = 0;
    uint64_t clippedSamples = 0;       // decoded samples beyond full scale (or NaN), clipped
    unsigned channels = 4;             // 4 feeds, or 2 ears (--headphones)
    std::array<double, 4> levelsDb{};  // RMS of each channel before clipping, dBFS (-200: silent)
    std::string sofa;                  // --headphones: the responses' file
    uint32_t latency = 0;              // --headphones: frames the monitor lags, taken off
    Steering steering = Steering::Passive;
    bool floats = false;
};

// Libsndfile channel names of the decoded feeds, in MatrixDecoder order:
// front left, front right, front centre, back centre.
const std::vector<int> &DecodedChannelMap();

// Decodes the matrix-encoded file IN (stereo, or mono as both channels)
// into OUT: four channels, left, right, centre and rear, 16-bit rounded to
// the nearest step or floats, with the channel mask of DecodedChannelMap (a
// WAV target is written as WAVE_FORMAT_EXTENSIBLE), aligned with IN (the
// decoder's delay is taken off) and written through a temporary file.
// Passive: MatrixDecoder; active: SteeredDecoder with FeedLayout.
DecodeSummary DecodeFile(const std::string &in, const std::string &out, const DecodeOptions &options = {});

// Decodes IN and renders it on headphones (HeadphoneMonitor, responses from
// sofa, or the default set when it is empty; partitions of at least 1024
// frames) into OUT: stereo, left and right ear, 16-bit rounded to the
// nearest step or floats, aligned with IN (the monitor's latency taken off)
// and as long, written through a temporary file. A SOFA file that cannot be
// used, or a renderer library that cannot be loaded, is a failure before
// OUT is opened.
DecodeSummary DecodeHeadphones(const std::string &in, const std::string &out, const std::string &sofa,
                               const DecodeOptions &options);

// "OUT: F frames, D s at R Hz, 4 channels (left, right, centre, rear), levels ..., C samples clipped",
// or for headphones "OUT: F frames, D s at R Hz, 2 channels (left ear, right ear) through SOFA, levels ...".
std::string FormatDecodeSummary(const std::string &out, const DecodeSummary &summary);

// ---- analyses ---------------------------------------------------------------------

// What a picture of an operator shows.
enum class PlotKind {
    Path,      // the thirteen panners: requested and measured path
    Envelope,  // reverb and delays: impulse response of both outputs
    Levels,    // mixers and anything else: decoded feed levels before and after
};

// By the deliverable's family in the registry; names it does not know get Levels.
PlotKind PlotKindOf(const std::string &operatorName);

struct PlotOptions {
    uint32_t sampleRate = 44100;    // of the test signals, 8000 .. 65535
    uint32_t seed = 1;              // srand value before every instance starts
    std::optional<double> seconds;  // test length; chosen per operator when unset
};

// Every gadget's label and value as the catalogue names them:
// "Direction Counterclockwise, Speed Medium".
std::string SettingsText(const Operator &op, const GadgetValues &values);

// The path a panner's settings ask for: its modulators evaluated sample by
// sample over frames at rate, clamped to the square, as its encoder does;
// about `points` points, the first and the last sample always among them.
// *taps, when given, gets the taps of its rear shifter. The values reach
// the deliverable as its instance starts, under the host's start lock (so a
// plug-in's window may ask while the plug-in starts instances).
std::vector<PathPoint> RequestedPath(const Operator &op, const GadgetValues &values, uint32_t rate, uint64_t frames,
                                     std::optional<uint32_t> seed, size_t points, uint16_t *taps = nullptr);

// A panner's requested path (its modulators evaluated sample by sample and
// clamped to the square, as its encoder does) and the path measured from
// its output on noise, decoded. Both instances start from the same seed, so
// a random path is the same in both. Writes the gadgets.
PathPicture AnalysePanner(const Operator &op, const GadgetValues &values, const PlotOptions &options);

// Test length a panner's plot takes: one period of a periodic motion, eight
// glides of a random one, a few seconds for glides and arcs over the span.
double PannerPlotSeconds(const Operator &op, const PlotOptions &options);

// Both outputs' peak envelope after an impulse on both inputs, in dB
// relative to the impulse. The values reach the deliverable as its instance
// starts (as RequestedPath's do).
EnvelopePicture AnalyseImpulse(const Operator &op, const GadgetValues &values, const PlotOptions &options);

// The decoded level of each part of a test signal that has noise in each
// part in turn (left, right, centre, rear), read in that part's own feed
// while it plays, before and after the operator. The values reach the
// deliverable as its instance starts (as RequestedPath's do).
LevelsPicture AnalyseLevels(const Operator &op, const GadgetValues &values, const PlotOptions &options);

struct FileAnalysis {
    PathPicture picture;            // measured path and feed levels
    double seconds = 0;             // length of the file
    uint32_t sampleRate = 0;
    double coherence = 0;           // MatrixCoherence, NaN when too short to tell
    bool matrixEncoded = true;      // coherence not below MatrixCoherenceThreshold
};

// The measured path and feed levels of any stereo (or mono) file, read in
// pieces; the picture says so when the file does not look matrix-encoded.
FileAnalysis AnalyseFile(const std::string &path);

// ---- the plot command ---------------------------------------------------------

struct PlotRequest {
    std::string subject;                 // operator name, path to a .so, or an audio file
    std::vector<std::string> sets;       // NAME=VALUE settings (operators only)
    std::string output;                  // FILE.png or FILE.svg
    std::optional<uint32_t> sampleRate;  // operators only
    std::optional<uint32_t> seed;        // operators only
    std::optional<double> seconds;       // operators only
    PictureSize size;
};

// Parses "WxH" ("800x600"); usage error otherwise.
PictureSize ParsePictureSize(const std::string &text);

// Draws the picture the request asks for and returns the lines to print.
// An existing regular file not ending in ".so" is an audio file; anything
// else names an operator.
std::vector<std::string> Plot(const std::string &pluginDir, const PlotRequest &request);

}  // namespace quadfx

#endif
