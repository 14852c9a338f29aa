// What an encoder plug-in should give: the in-process Encoder over a
// surround signal, a setting changed at one frame, for the standards' tests.
#ifndef QUADFX_TESTS_PLUGINS_ENCODER_REFERENCE_H
#define QUADFX_TESTS_PLUGINS_ENCODER_REFERENCE_H

#include <cmath>
#include <vector>

#include "plugins/encoder/encoder.h"

namespace qtest::plugins {

using Channels = std::vector<std::vector<float>>;

// Noise-like tones, a different one in each channel, 16-bit values.
inline Channels SurroundSignal(unsigned channels, size_t frames) {
    Channels in(channels, std::vector<float>(frames));
    uint32_t state = 12345;
    for (unsigned c = 0; c < channels; ++c)
        for (size_t i = 0; i < frames; ++i) {
            state = state * 1664525u + 1013904223u;
            const double tone = 6000 * std::sin(0.011 * (c + 1) * static_cast<double>(i));
            in[c][i] = static_cast<float>(std::lround(tone + static_cast<double>(state >> 20) - 2048)) / 32768.0f;
        }
    return in;
}

struct EncodedPair {
    std::vector<float> lt, rt;
};

// The encoder's output; control set to db from frame `at` on (none when
// control is negative).
inline EncodedPair Reference(quadfx::plugin::EncoderKind kind, const std::vector<quadfx::Speaker> &speakers,
                             const Channels &in, int control = -1, size_t at = 0, float db = 0) {
    auto encoder = quadfx::plugin::Encoder::Create(kind, speakers, 4096);
    const size_t frames = in[0].size();
    EncodedPair out{std::vector<float>(frames), std::vector<float>(frames)};
    auto run = [&](size_t from, size_t to) {
        const float *inputs[quadfx::MaxChannels];
        for (size_t c = 0; c < in.size(); ++c) inputs[c] = in[c].data() + from;
        encoder->Process(inputs, out.lt.data() + from, out.rt.data() + from, static_cast<uint32_t>(to - from));
    };
    const size_t split = control >= 0 ? std::min(at, frames) : frames;
    run(0, split);
    if (control >= 0) encoder->SetControl(static_cast<unsigned>(control), db);
    run(split, frames);
    return out;
}

}  // namespace qtest::plugins

#endif
