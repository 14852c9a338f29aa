// live_files: the files around a live run.
//   live_files noise OUT FRAMES RATE [SEED]
//     writes stereo noise as float WAV whose values are 16-bit samples (k/32768),
//     never zero in the first frame, so a recording of it can be aligned.
//   live_files compare EXPECTED RECORDED [--tolerance X]
//     finds where EXPECTED starts in RECORDED (the period offset of a live
//     run), then checks that RECORDED is silent before it and equals EXPECTED
//     from there, to within X (0: bit for bit). Exit 0 if so, 1 if not.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Stereo {
  std::vector<float> samples;  // interleaved
  size_t frames = 0;
  int rate = 0;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "live_files: %s\n", message.c_str());
  return 1;
}

bool read_stereo(const char* path, Stereo& s, std::string& error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path, SFM_READ, &info);
  if (!file) {
    error = std::string("cannot read ") + path + ": " + sf_strerror(nullptr);
    return false;
  }
  if (info.channels != 2) {
    sf_close(file);
    error = std::string(path) + " has " + std::to_string(info.channels) + " channels, needs 2";
    return false;
  }
  s.samples.resize(static_cast<size_t>(info.frames) * 2);
  s.frames = static_cast<size_t>(sf_readf_float(file, s.samples.data(), info.frames));
  s.rate = info.samplerate;
  sf_close(file);
  return true;
}

int noise(const char* path, long frames, int rate, uint64_t seed) {
  if (frames <= 0 || rate <= 0) return fail("noise needs a positive length and rate");
  std::vector<float> samples(static_cast<size_t>(frames) * 2);
  uint64_t state = seed ? seed : 1;
  for (float& x : samples) {
    state ^= state << 13;  // xorshift64: reproducible on every machine
    state ^= state >> 7;
    state ^= state << 17;
    const int k = static_cast<int>(state % 65535) - 32767;  // -32767..32767
    x = static_cast<float>(k) / 32768.0f;
  }
  samples[0] = 0.5f;  // the first frame is never silent
  samples[1] = -0.25f;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path, SFM_WRITE, &info);
  if (!file) return fail(std::string("cannot write ") + path + ": " + sf_strerror(nullptr));
  const bool complete = sf_writef_float(file, samples.data(), frames) == frames;
  sf_close(file);
  return complete ? 0 : fail(std::string("short write to ") + path);
}

// The first frame whose sample in either channel stands out from silence.
size_t first_sound(const Stereo& s, double tolerance) {
  for (size_t i = 0; i < s.samples.size(); ++i)
    if (std::fabs(s.samples[i]) > tolerance) return i / 2;
  return s.frames;
}

int compare(const char* expected_path, const char* recorded_path, double tolerance) {
  Stereo expected, recorded;
  std::string error;
  if (!read_stereo(expected_path, expected, error) || !read_stereo(recorded_path, recorded, error))
    return fail(error);
  if (expected.rate != recorded.rate)
    return fail("rates differ: " + std::to_string(expected.rate) + " Hz expected, " +
                std::to_string(recorded.rate) + " Hz recorded");
  // The live path adds a whole number of periods of silence in front; what
  // comes out before the first sound is the same in both files, so the
  // distance between the first sounds is the offset.
  const size_t lead_expected = first_sound(expected, tolerance);
  if (lead_expected == expected.frames) return fail("the expected file is silent: nothing to align");
  const size_t lead_recorded = first_sound(recorded, tolerance);
  if (lead_recorded == recorded.frames) return fail("the recording is silent");
  if (lead_recorded < lead_expected)
    return fail("the recording sounds " + std::to_string(lead_expected - lead_recorded) +
                " frames before the expected file");
  const size_t offset = lead_recorded - lead_expected;
  if (offset + expected.frames > recorded.frames)
    return fail("the recording is too short: offset " + std::to_string(offset) + " + " +
                std::to_string(expected.frames) + " frames > " + std::to_string(recorded.frames) +
                " recorded");
  size_t differing = 0, first_frame = 0;
  int first_channel = 0;
  double worst = 0;
  for (size_t i = 0; i < expected.frames * 2; ++i) {
    const float want = expected.samples[i];
    const float got = recorded.samples[offset * 2 + i];
    const double diff = std::fabs(double(got) - double(want));
    const bool same = tolerance == 0 ? got == want : diff <= tolerance;
    if (diff > worst) worst = diff;
    if (!same && differing++ == 0) {
      first_frame = i / 2;
      first_channel = static_cast<int>(i % 2);
    }
  }
  std::printf("offset %zu frames, %zu frames compared, largest difference %.9g\n", offset,
              expected.frames, worst);
  if (differing) {
    const size_t at = first_frame * 2 + first_channel;
    std::fprintf(stderr,
                 "live_files: %zu samples differ; first at frame %zu channel %d: expected %.9g, "
                 "recorded %.9g\n",
                 differing, first_frame, first_channel + 1, expected.samples[at],
                 recorded.samples[offset * 2 + at]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "noise" && (argc == 5 || argc == 6))
    return noise(argv[2], std::atol(argv[3]), std::atoi(argv[4]),
                 argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 1);
  if (command == "compare" && argc == 4) return compare(argv[2], argv[3], 0);
  if (command == "compare" && argc == 6 && std::string(argv[4]) == "--tolerance")
    return compare(argv[2], argv[3], std::atof(argv[5]));
  std::fprintf(stderr,
               "usage: live_files noise OUT FRAMES RATE [SEED]\n"
               "       live_files compare EXPECTED RECORDED [--tolerance X]\n");
  return 2;
}
