// The matrix encoder plug-ins' process call allocates nothing, does not
// depend on how the signal is cut into blocks, gives the encoder's output,
// and reads its two settings: the LFE at its minimum is dropped.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "host/matrix/matrix_encoder.h"
#include "plugins/encoder/encoder.h"
#include "tests/support/heap_watch.h"

namespace {

using quadfx::plugin::Encoder;
using quadfx::plugin::EncoderKind;

using Channels = std::vector<std::vector<float>>;

// Channel c is a sine of amplitude 0.2 advancing 0.013 * (c + 1) radians a frame, so no two
// channels carry the same signal and mixed-up inputs would change the result.
Channels Signal(unsigned channels, size_t frames) {
    Channels in(channels, std::vector<float>(frames));
    for (unsigned c = 0; c < channels; ++c)
        for (size_t i = 0; i < frames; ++i)
            in[c][i] = static_cast<float>(0.2 * std::sin(0.013 * (c + 1) * static_cast<double>(i)));
    return in;
}

// Lt and Rt of the plug-in over the signal in blocks of `block` frames.
std::vector<float> Encoded(EncoderKind kind, const Channels &in, uint32_t block, float lfeDb, uint32_t *allocations) {
    auto encoder = Encoder::Create(kind, 4096);
    encoder->SetControl(quadfx::plugin::EncoderLfeControl, lfeDb);
    const size_t frames = in[0].size();
    std::vector<float> lt(frames), rt(frames);
    const bool watch = qtest::heap::Available();
    if (watch) qtest::heap::BeginSession();
    for (size_t at = 0; at < frames; at += block) {
        // The last block takes what is left: 12000 frames in blocks of 4096 run as 4096, 4096 and
        // 3808.
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, frames - at));
        const float *inputs[quadfx::MaxChannels];
        for (size_t c = 0; c < in.size(); ++c) inputs[c] = in[c].data() + at;
        // Armed around the process call alone, so the allocations of the vectors and of Create are
        // not counted.
        if (watch) qtest::heap::Arm(0);
        encoder->Process(inputs, lt.data() + at, rt.data() + at, n);
        if (watch) *allocations += qtest::heap::Disarm().attempts;
    }
    if (watch) qtest::heap::EndSession();
    // Rt goes behind Lt, with its frame i at frames + i, so one comparison of vectors covers both
    // outputs.
    lt.insert(lt.end(), rt.begin(), rt.end());
    return lt;
}

TEST(EncoderPlugins, ProcessAllocatesNothingIgnoresBlockSizesAndGivesTheEncodersOutput) {
    for (EncoderKind kind : {EncoderKind::FourPointZero, EncoderKind::FivePointOne}) {
        const auto &about = quadfx::plugin::DescriptionOf(kind);
        SCOPED_TRACE(about.name);
        const Channels in = Signal(about.inputs, 12000);
        uint32_t allocations = 0;
        const auto whole = Encoded(kind, in, 4096, -3, &allocations);
        // 37 leaves a short last block of 12 frames, and 5000 is more than the 4096 given to
        // Create.
        for (uint32_t block : {1u, 37u, 5000u}) EXPECT_EQ(Encoded(kind, in, block, -3, &allocations), whole) << block;
        EXPECT_EQ(allocations, 0u);

        // This encoder is given no LFE level, so the match for 5.1 depends on -3 dB being the
        // level it uses by itself.
        quadfx::MatrixEncoder encoder(about.speakers);
        std::vector<std::vector<double>> scaled(about.inputs);
        std::vector<const double *> inputs;
        for (unsigned c = 0; c < about.inputs; ++c) {
            // Scaling by 32768, a power of two, is exact in double, so the outputs can be compared
            // for equality after one rounding to float.
            for (float v : in[c]) scaled[c].push_back(static_cast<double>(v) * 32768.0);
            // Taken once the channel is filled, since push_back may move its samples.
            inputs.push_back(scaled[c].data());
        }
        std::vector<double> lt(12000), rt(12000);
        encoder.Process(inputs.data(), 12000, lt.data(), rt.data());
        for (size_t i = 0; i < 12000; ++i) {
            ASSERT_EQ(whole[i], static_cast<float>(lt[i] / 32768.0)) << i;
            ASSERT_EQ(whole[12000 + i], static_cast<float>(rt[i] / 32768.0)) << i;
        }
    }
}

TEST(EncoderPlugins, TheLfeAtItsMinimumIsDropped) {
    Channels in(6, std::vector<float>(2000, 0.0f));
    in[3] = Signal(1, 2000)[0];  // the LFE alone
    uint32_t allocations = 0;
    const auto at = [&](float db) { return Encoded(EncoderKind::FivePointOne, in, 512, db, &allocations); };
    // Exactly zero, not just quiet: -60 dB as a gain would be 0.001 and leave peaks near 0.0002.
    for (float v : at(-60)) ASSERT_EQ(v, 0.0f);
    const auto level = at(0);  // 0 dB: the LFE itself in both outputs
    for (size_t i = 0; i < 2000; ++i) ASSERT_EQ(level[i], in[3][i]) << i;
}

}  // namespace
