// What the plug-in tests of every standard share: 16-bit-valued noise, WAV
// files, and settings away from the defaults.
#ifndef QUADFX_TESTS_PLUGINS_PLUGIN_TEST_SUPPORT_H
#define QUADFX_TESTS_PLUGINS_PLUGIN_TEST_SUPPORT_H

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugins/core/core.h"

namespace qtest::plugins {

struct Stereo {
    std::vector<float> left, right;
};

// Noise whose values are 16-bit samples.
inline Stereo Noise(size_t frames, uint32_t seed = 99) {
    Stereo s{std::vector<float>(frames), std::vector<float>(frames)};
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s.left[i] = static_cast<float>(static_cast<int16_t>(seed >> 16) / 3) / 32768.0f;
        seed = seed * 1664525u + 1013904223u;
        s.right[i] = static_cast<float>(static_cast<int16_t>(seed >> 16) / 3) / 32768.0f;
    }
    return s;
}

// A 16-bit stereo file; false when it cannot be written.
inline bool WriteWav(const std::string &path, const Stereo &s, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    std::vector<float> frames;
    for (size_t i = 0; i < s.left.size(); ++i) frames.insert(frames.end(), {s.left[i], s.right[i]});
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(s.left.size()));
    sf_close(f);
    return true;
}

// A stereo file as floats (a 16-bit one as s / 32768); empty when unreadable.
inline Stereo ReadWav(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    Stereo s;
    if (!f) return s;
    std::vector<float> frames(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    for (sf_count_t i = 0; info.channels == 2 && i < info.frames; ++i) {
        s.left.push_back(frames[2 * i]);
        s.right.push_back(frames[2 * i + 1]);
    }
    return s;
}

// A value other than the default for each gadget: the next entry, or
// half-way to the other end of the range.
inline std::vector<double> OtherValues(const quadfx::plugin::PluginDescription &about) {
    std::vector<double> values;
    for (const auto &c : about.controls) {
        if (c.kind == quadfx::plugin::ControlKind::Choice)
            values.push_back(std::fmod(c.defaultValue + 1, static_cast<double>(c.entries.size())));
        else if (c.kind == quadfx::plugin::ControlKind::Slider)
            values.push_back(c.defaultValue == c.maximum ? c.minimum : std::round((c.defaultValue + c.maximum) / 2));
    }
    return values;
}

// The `quadfx process` command line with those values, by slot.
inline std::vector<std::string> QuadfxProcess(const std::string &quadfx, const std::string &name,
                                              const std::string &in, const std::string &out,
                                              const std::vector<double> &values) {
    std::vector<std::string> argv = {quadfx, "process", name, in, out, "--no-dither", "--quiet"};
    for (size_t i = 0; i < values.size(); ++i)
        argv.insert(argv.end(), {"--set", std::to_string(i + 1) + "=" + std::to_string(std::lround(values[i]))});
    return argv;
}

}  // namespace qtest::plugins

#endif
