// What the host tests share: a scratch folder per test, sound files made
// and read with libsndfile, and running the real quadfx binary.
#ifndef QUADFX_TESTS_HOST_SUPPORT_H
#define QUADFX_TESTS_HOST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace hosttest {

// A fresh folder, removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    std::string operator/(const std::string &name) const { return path + "/" + name; }
    std::vector<std::string> Files() const;  // names in the folder, sorted
    std::string path;
};

// Writes interleaved samples; format is a libsndfile format.
void WriteShorts(const std::string &path, const std::vector<int16_t> &samples, int channels,
                 int rate, int format = 0x010002 /* WAV, 16-bit */);
void WriteInts(const std::string &path, const std::vector<int32_t> &samples, int channels, int rate,
               int format);
void WriteDoubles(const std::string &path, const std::vector<double> &samples, int channels,
                  int rate, int format);

struct Sound {
    int channels = 0;
    int rate = 0;
    int format = 0;
    std::vector<int16_t> samples;  // interleaved
    int16_t at(size_t frame, int channel) const { return samples[frame * channels + channel]; }
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};
Sound ReadSound(const std::string &path);  // fails the test when unreadable

// Interleaved stereo noise, deterministic per seed.
std::vector<int16_t> Noise(size_t frames, uint32_t seed);

std::string ReadBytes(const std::string &path);
void WriteBytes(const std::string &path, const std::string &bytes);

struct Run {
    int status = -1;      // exit status, or 128 + signal
    std::string out;      // stdout
    std::string err;      // stderr
    long maxRssKb = 0;    // peak resident memory of the process
};

// Runs bin/quadfx with these arguments and waits for it.
Run Quadfx(const std::vector<std::string> &args);

// The path of a test plug-in built from fixture_op.cpp, e.g. "good".
std::string Fixture(const std::string &variant);

}  // namespace hosttest

#endif
