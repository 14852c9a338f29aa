// quadfx encode: a 4.0, quad, 5.x or 7.1 mix in a file folded into a
// matrix-encoded stereo file by the MatrixEncoder (host/matrix), read and
// written as `quadfx process` reads and writes files.
#ifndef QUADFX_HOST_ENCODE_H
#define QUADFX_HOST_ENCODE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/matrix/matrix_encoder.h"
#include "host/quadfx/quadfx.h"

namespace quadfx {

struct EncodeOptions {
    std::string layout;                   // a NamedLayouts() name; empty: the file's channel mask
    std::optional<double> lfeDb = DefaultLfeDb;  // the LFE into each output, dB; unset: dropped
    double gainDb = 0;                    // on both outputs, dB
    bool floatOutput = false;             // 32-bit float instead of dithered 16-bit
    Progress *progress = nullptr;         // advanced by frames written, may be null
};

// Range of --gain and --lfe, dB.
constexpr double MinEncodeDb = -100;
constexpr double MaxEncodeDb = 24;

struct EncodeSummary {
    uint64_t frames = 0;                 // frames written, as many as the input holds
    uint32_t sampleRate = 0;
    std::string layout;                  // DescribeSpeakers of the input
    std::vector<Speaker> speakers;       // of each input channel
    std::vector<double> inputLevelsDb;   // RMS of each input channel, dBFS (-200: silent)
    double outputLevelsDb[2] = {};       // RMS of Lt and Rt before rounding, dBFS
    uint64_t clippedSamples = 0;         // output samples beyond full scale (16-bit: clipped)
    bool floatOutput = false;
    double seconds = 0;                  // wall time of the run
};

// The speakers a libsndfile channel map names; usage error naming the
// layouts when a channel has no place or two channels name one speaker.
std::vector<Speaker> SpeakersOfChannelMap(const std::vector<int> &map, const std::string &path);

// "off" or a number of decibels within the range: the LFE's gain.
std::optional<double> ParseLfe(const std::string &text);

// A short test signal in the layout, for trying the encoder: each channel
// in turn plays decaying notes of its own pitch (the LFE a 40 Hz tone),
// then all of them at once. 16-bit, with the layout's channel mask.
void WriteSurroundDemo(const std::string &path, double seconds, uint32_t sampleRate, const ChannelLayout &layout);

// Encodes IN into OUT (stereo: Lt, Rt), written through a temporary file.
// Refused: mono or stereo input (an operator places those), more than
// MaxChannels channels, a rate above 65535 Hz, a layout neither named nor
// in the file's channel mask, a --layout of another channel count.
EncodeSummary EncodeFile(const std::string &in, const std::string &out, const EncodeOptions &options);

// "OUT: F frames, D s at R Hz, 5.1 (FL FR FC LFE BL BR) encoded, input levels ...
// dBFS, output ... dBFS, C samples clipped, T s, X x realtime".
std::string FormatEncodeSummary(const std::string &out, const EncodeSummary &summary);

}  // namespace quadfx

#endif
