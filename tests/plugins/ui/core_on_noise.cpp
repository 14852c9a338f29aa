/*
 * Feeds one plug-in core repeatable pseudo-random noise, block by block, and collects the stereo
 * output it gives for a fixed set of control values.
 */
#include "core_on_noise.h"

#include <algorithm>
#include <stdexcept>

#include "plugins/core/controls.h"

namespace qtest::ui {

StereoOutput CoreOnNoise(const quadfx::Operator &op, const std::vector<double> &values, double seconds, double rate) {
    constexpr uint32_t Block = 512;
    std::string why;
    quadfx::plugin::ControlStore controls(quadfx::plugin::DescribePlugin(op));
    controls.SetAll(values);
    quadfx::plugin::CoreSetup setup;
    setup.hostRate = rate;
    setup.maxBlock = Block;
    // The setup holds only a pointer; controls is declared before core, so it is destroyed after
    // it.
    setup.controls = &controls;  // no worker: the work is done on the spot
    auto core = quadfx::plugin::Core::Create(op, setup, &why);
    if (!core) throw std::runtime_error(why);
    const auto frames = static_cast<size_t>(seconds * rate);
    StereoOutput out{std::vector<float>(frames), std::vector<float>(frames)};
    std::vector<float> in(Block);
    // A fixed start state makes every call generate the same noise.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < frames; done += Block) {
        for (float &v : in) {  // about -21 dBFS, whole 16-bit steps
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            // The remainder is 0 to 8192, so v runs from -0.125 to 0.125 in steps of 1/32768.
            v = static_cast<float>(static_cast<int>(z % 8193) - 4096) / 32768.0f;
        }
        // Keeps the last block inside out: 3 s at 44100 Hz is 132300 frames, 258 full blocks and
        // one of 204.
        const auto n = static_cast<uint32_t>(std::min<size_t>(Block, frames - done));
        const quadfx::plugin::Transport transport{true, true, static_cast<int64_t>(done)};
        // Both inputs get the same buffer, so left and right are identical.
        core->Process(in.data(), in.data(), out.left.data() + done, out.right.data() + done, n, &transport);
    }
    return out;
}

}  // namespace qtest::ui
