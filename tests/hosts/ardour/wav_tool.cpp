// Test files for renders made in other hosts, and the check of a render
// against what it should be.
//
//   wav_tool noise OUT.wav FRAMES RATE
//       stereo 32-bit float noise, the same on every run, full 24-bit mantissas
//   wav_tool compare EXPECTED.wav RENDER.wav [--gain-db G] [--ulps N] [--advance N]
//       RENDER must have EXPECTED's rate, channels and length, and each sample
//       must lie within N float steps (default 0: the same value) of
//       float(expected[n + advance] * 10^(G/20)), with silence past the end of
//       EXPECTED. Any format libsndfile reads; integer samples read as s/2^(bits-1).
//       A mismatch is told with its first frame and its worst difference in
//       16-bit steps. With --level the two need only be alike in level: their
//       energies within a factor of 9 (a render of random wandering).
// Exit status: 0 match, 1 mismatch, 2 bad usage or unreadable file.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Audio {
  int rate = 0;
  int channels = 0;
  sf_count_t frames = 0;
  std::vector<float> samples;  // interleaved
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "wav_tool: %s\n", message.c_str());
  std::exit(2);
}

Audio read_audio(const char* path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (!file) fail(std::string("cannot read ") + path + ": " + sf_strerror(nullptr));
  Audio audio{info.samplerate, info.channels, info.frames,
              std::vector<float>(static_cast<size_t>(info.frames * info.channels))};
  sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
  sf_close(file);
  if (got != info.frames) fail(std::string("short read of ") + path);
  return audio;
}

long number(const char* text, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 0) fail(std::string(what) + " wants a whole number, not " + text);
  return value;
}

int noise(int argc, char** argv) {
  if (argc != 5) fail("usage: wav_tool noise OUT.wav FRAMES RATE");
  long frames = number(argv[3], "FRAMES");
  SF_INFO info{};
  info.samplerate = static_cast<int>(number(argv[4], "RATE"));
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  std::vector<float> samples(static_cast<size_t>(frames) * 2);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (float& s : samples) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // 24 random bits give a value in [-0.9, 0.9) with a full mantissa.
    s = static_cast<float>((static_cast<double>(state >> 40) / 8388608.0 - 1.0) * 0.9);
  }
  SNDFILE* file = sf_open(argv[2], SFM_WRITE, &info);
  if (!file) fail(std::string("cannot write ") + argv[2] + ": " + sf_strerror(nullptr));
  sf_writef_float(file, samples.data(), frames);
  sf_close(file);
  return 0;
}

// Distance in representable floats; +0 and -0 are the same place.
int64_t float_steps(float a, float b) {
  auto order = [](float f) {
    int32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits < 0 ? -static_cast<int64_t>(bits & 0x7fffffff) : static_cast<int64_t>(bits);
  };
  return std::llabs(order(a) - order(b));
}

int compare(int argc, char** argv) {
  if (argc < 4)
    fail("usage: wav_tool compare EXPECTED.wav RENDER.wav [--gain-db G] [--ulps N] [--advance N] [--level]");
  double gain_db = 0;
  long ulps = 0, advance = 0;
  bool level = false;
  for (int i = 4; i < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--level") {
      level = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) fail(std::string(argv[i]) + " needs a value");
    if (opt == "--gain-db") gain_db = std::atof(argv[i + 1]);
    else if (opt == "--ulps") ulps = number(argv[i + 1], "--ulps");
    else if (opt == "--advance") advance = number(argv[i + 1], "--advance");
    else fail("unknown option " + opt);
  }
  Audio expected = read_audio(argv[2]);
  Audio render = read_audio(argv[3]);
  if (render.rate != expected.rate || render.channels != expected.channels || render.frames != expected.frames) {
    std::printf("%s: %d Hz, %d channel(s), %lld frames; expected %d Hz, %d, %lld\n", argv[3], render.rate,
                render.channels, static_cast<long long>(render.frames), expected.rate, expected.channels,
                static_cast<long long>(expected.frames));
    return 1;
  }
  if (level) {
    double want = 0, got = 0;
    for (size_t i = 0; i < render.samples.size(); ++i) {
      want += static_cast<double>(expected.samples[i]) * expected.samples[i];
      got += static_cast<double>(render.samples[i]) * render.samples[i];
    }
    const bool alike = got > want / 9 && got < want * 9;
    std::printf("%s: energy %.4g of the expected %.4g%s\n", argv[3], got, want, alike ? "" : ": not alike");
    return alike ? 0 : 1;
  }
  const double gain = std::pow(10.0, gain_db / 20.0);
  const size_t shift = static_cast<size_t>(advance) * expected.channels;
  size_t bad = 0, first = 0;
  int64_t worst = 0;
  double worst_lsb = 0;
  for (size_t i = 0; i < render.samples.size(); ++i) {
    float want = i + shift < expected.samples.size()
                     ? static_cast<float>(static_cast<double>(expected.samples[i + shift]) * gain)
                     : 0.0f;
    int64_t steps = float_steps(render.samples[i], want);
    if (steps > ulps) {
      if (bad++ == 0) first = i;
    }
    if (steps > worst) worst = steps;
    worst_lsb = std::max(worst_lsb, std::fabs(static_cast<double>(render.samples[i]) - want) * 32768.0);
  }
  if (bad) {
    size_t c = static_cast<size_t>(expected.channels);
    std::printf("%s: %zu of %zu samples off by more than %ld step(s) (worst %lld, %.0f in 16 bits); first at"
                " frame %zu channel %zu: %.9g, expected %.9g\n", argv[3], bad, render.samples.size(), ulps,
                static_cast<long long>(worst), worst_lsb, first / c, first % c, render.samples[first],
                first + shift < expected.samples.size() ? expected.samples[first + shift] * gain : 0.0);
    return 1;
  }
  std::printf("%s: %lld frames match (worst %lld step(s))\n", argv[3], static_cast<long long>(render.frames),
              static_cast<long long>(worst));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "noise") return noise(argc, argv);
  if (command == "compare") return compare(argc, argv);
  fail("usage: wav_tool noise|compare ...");
}
