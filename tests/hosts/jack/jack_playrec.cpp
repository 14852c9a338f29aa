// jack_playrec: plays a stereo file into two JACK input ports and records two
// JACK output ports into a float file, both from the same process cycle, then
// exits. The live tests put it around a client under test.
//
// The whole file is read before the client starts and the recording buffer is
// allocated up front, so the process callback only copies samples and touches
// atomics: no allocation, no lock, no system call.
#include <jack/jack.h>
#include <jack/transport.h>
#include <sndfile.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kChannels = 2;

// What the process callback shares with the main thread must never lock.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned long>::is_always_lock_free &&
              std::atomic<jack_nframes_t>::is_always_lock_free);

enum Phase : int { kIdle, kArmed, kRunning, kDone };

struct Session {
  jack_client_t* client = nullptr;
  jack_port_t* play_port[kChannels] = {};
  jack_port_t* record_port[kChannels] = {};
  std::vector<float> play;    // interleaved, play_frames * 2
  std::vector<float> record;  // interleaved, record_frames * 2
  size_t play_frames = 0;
  size_t record_frames = 0;
  size_t played = 0;
  size_t recorded = 0;
  bool follow_transport = false;
  std::atomic<int> phase{kIdle};
  std::atomic<jack_nframes_t> start_frame{0};  // transport frame of the file's first frame
  std::atomic<unsigned long> cycles{0};
  std::atomic<unsigned long> start_cycle{0};
  std::atomic<bool> server_gone{false};
  std::atomic<unsigned> xruns{0};
};

int process(jack_nframes_t frames, void* arg) {
  Session& s = *static_cast<Session*>(arg);
  const unsigned long cycle = s.cycles.fetch_add(1, std::memory_order_relaxed);
  float* out[kChannels];
  const float* in[kChannels];
  for (int c = 0; c < kChannels; ++c) {
    out[c] = static_cast<float*>(jack_port_get_buffer(s.play_port[c], frames));
    in[c] = static_cast<const float*>(jack_port_get_buffer(s.record_port[c], frames));
  }
  int phase = s.phase.load(std::memory_order_acquire);
  if (phase == kArmed && cycle >= s.start_cycle.load(std::memory_order_relaxed)) {
    jack_position_t position;
    if (!s.follow_transport) {
      phase = kRunning;
    } else if (jack_transport_query(s.client, &position) == JackTransportRolling) {
      s.start_frame.store(position.frame, std::memory_order_relaxed);
      phase = kRunning;
    }
  }
  if (phase != kRunning) {
    for (int c = 0; c < kChannels; ++c) std::fill_n(out[c], frames, 0.0f);
    return 0;
  }
  // Record before playing: with a direct connection an input port reads the
  // very buffer an output port writes.
  const size_t take = std::min<size_t>(frames, s.record_frames - s.recorded);
  float* rec = s.record.data() + s.recorded * kChannels;
  for (size_t i = 0; i < take; ++i)
    for (int c = 0; c < kChannels; ++c) rec[i * kChannels + c] = in[c][i];
  s.recorded += take;
  for (size_t i = 0; i < frames; ++i) {
    const size_t at = s.played + i;
    for (int c = 0; c < kChannels; ++c)
      out[c][i] = at < s.play_frames ? s.play[at * kChannels + c] : 0.0f;
  }
  s.played += frames;
  s.phase.store(s.recorded == s.record_frames ? kDone : kRunning, std::memory_order_release);
  return 0;
}

void on_shutdown(void* arg) { static_cast<Session*>(arg)->server_gone = true; }

int on_xrun(void* arg) {
  static_cast<Session*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "jack_playrec: %s\n", message.c_str());
  return 1;
}

bool read_stereo(const std::string& path, Session& s, int& rate, std::string& error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  if (info.channels != kChannels) {
    sf_close(file);
    error = path + " has " + std::to_string(info.channels) + " channels, needs 2";
    return false;
  }
  s.play.resize(static_cast<size_t>(info.frames) * kChannels);
  s.play_frames = static_cast<size_t>(sf_readf_float(file, s.play.data(), info.frames));
  rate = info.samplerate;
  sf_close(file);
  return true;
}

bool write_stereo(const std::string& path, const Session& s, int rate, std::string& error) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  const sf_count_t frames = static_cast<sf_count_t>(s.recorded);
  const bool complete = sf_writef_float(file, s.record.data(), frames) == frames;
  sf_close(file);
  if (!complete) error = "short write to " + path;
  return complete;
}

// Connects src to dst once the port of the other client (foreign) exists and
// its client is active (a client registers its ports before it activates, and
// the server refuses connections until then); a connection that is already
// there is fine.
bool connect_when_present(jack_client_t* client, const std::string& src, const std::string& dst,
                          const std::string& foreign, double wait_seconds, std::string& error) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  for (;;) {
    if (jack_port_by_name(client, foreign.c_str())) {
      if (jack_port_connected_to(jack_port_by_name(client, src.c_str()), dst.c_str())) return true;
      const int rc = jack_connect(client, src.c_str(), dst.c_str());
      if (rc == 0 || rc == EEXIST) return true;
    }
    if (std::chrono::steady_clock::now() > until) {
      error = jack_port_by_name(client, foreign.c_str())
                  ? "cannot connect " + src + " to " + dst + " within " + std::to_string(wait_seconds) + " s"
                  : "no port " + foreign + " after " + std::to_string(wait_seconds) + " s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string server_name() {
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  return server ? server : "default";
}

void print_jack_error(const char* message) { std::fprintf(stderr, "jack: %s\n", message); }
void ignore_jack_error(const char*) {}

// Opens the client, retrying while the server is still starting (quietly:
// libjack reports each refused attempt).
jack_client_t* open_client(const std::string& name, double wait_seconds) {
  jack_set_error_function(ignore_jack_error);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  for (;;) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(
        name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (client || (status & JackNameNotUnique) || std::chrono::steady_clock::now() > until) {
      jack_set_error_function(print_jack_error);
      return client;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Plays a stereo file into two JACK ports and records two ports into a float file."};
  std::string play_path, record_path, name = "playrec";
  std::vector<std::string> to, from;
  size_t tail = 8192;
  double wait_seconds = 10;
  bool transport = false;
  bool ping = false;
  auto* ping_flag = app.add_flag("--ping", ping, "only wait until the server answers, then exit");
  app.add_option("--play", play_path, "stereo file to play")->excludes(ping_flag);
  app.add_option("--record", record_path, "float WAV file to write")->excludes(ping_flag);
  app.add_option("--to", to, "the two input ports the file is played into")
      ->expected(2)->delimiter(',')->excludes(ping_flag);
  app.add_option("--from", from, "the two output ports that are recorded")
      ->expected(2)->delimiter(',')->excludes(ping_flag);
  app.add_option("--name", name,
                 "JACK client name, taken exactly; unique on the machine, since clients of "
                 "different servers with one name clash while they connect");
  app.add_option("--tail", tail, "frames recorded after the file's length")->capture_default_str();
  app.add_option("--wait", wait_seconds, "seconds to wait for the server and for the ports")
      ->capture_default_str();
  app.add_flag("--transport", transport,
               "start the JACK transport at frame 0 and play from the cycle it rolls");
  CLI11_PARSE(app, argc, argv);
  if (ping) {
    jack_client_t* client = open_client(name, wait_seconds);
    if (!client) return fail("no JACK server '" + server_name() + "' within " +
                             std::to_string(wait_seconds) + " s");
    jack_client_close(client);
    return 0;
  }
  if (play_path.empty() || record_path.empty() || to.size() != 2 || from.size() != 2)
    return fail("needs --play, --record, --to and --from (or --ping)");

  Session s;
  int file_rate = 0;
  std::string error;
  if (!read_stereo(play_path, s, file_rate, error)) return fail(error);
  s.record_frames = s.play_frames + tail;
  s.record.assign(s.record_frames * kChannels, 0.0f);
  s.follow_transport = transport;

  jack_client_t* client = open_client(name, wait_seconds);
  if (!client)
    return fail("cannot open client '" + name + "' on JACK server '" + server_name() + "'");
  s.client = client;
  const int rate = static_cast<int>(jack_get_sample_rate(client));
  if (rate != file_rate) {
    jack_client_close(client);
    return fail(play_path + " is at " + std::to_string(file_rate) + " Hz, the server at " +
                std::to_string(rate) + " Hz");
  }
  for (int c = 0; c < kChannels; ++c) {
    const std::string n = std::to_string(c + 1);
    s.play_port[c] = jack_port_register(client, ("play_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsOutput, 0);
    s.record_port[c] = jack_port_register(client, ("rec_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                          JackPortIsInput, 0);
    if (!s.play_port[c] || !s.record_port[c]) {
      jack_client_close(client);
      return fail("cannot register ports");
    }
  }
  jack_set_process_callback(client, process, &s);
  jack_set_xrun_callback(client, on_xrun, &s);
  jack_on_shutdown(client, on_shutdown, &s);
  if (jack_activate(client) != 0) {
    jack_client_close(client);
    return fail("cannot activate client");
  }

  // Playing side first: JACK breaks the loop this client closes at the
  // recording side, so the client under test hears the file in the cycle it
  // is played (and the transport frame it carries) and the recording runs
  // one period behind.
  const std::string self = jack_get_client_name(client);
  bool ok = true;
  for (int c = 0; c < kChannels && ok; ++c) {
    const std::string mine = self + ":play_" + std::to_string(c + 1);
    ok = connect_when_present(client, mine, to[c], to[c], wait_seconds, error);
  }
  for (int c = 0; c < kChannels && ok; ++c) {
    const std::string mine = self + ":rec_" + std::to_string(c + 1);
    ok = connect_when_present(client, from[c], mine, from[c], wait_seconds, error);
  }
  if (!ok) {
    jack_client_close(client);
    return fail(error);
  }
  // A new connection reaches the process graph at a later cycle: start two
  // cycles on so the first frame of the file is never played into nothing.
  // The transport, if asked for, starts only then, so its first rolling
  // cycle (frame 0) is the file's first.
  s.start_cycle = s.cycles.load() + 2;
  if (transport) {
    while (s.cycles.load() < s.start_cycle && !s.server_gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    jack_transport_locate(client, 0);
    jack_transport_start(client);
  }
  s.phase.store(kArmed, std::memory_order_release);

  const double seconds = double(s.record_frames) / rate + wait_seconds;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (s.phase.load(std::memory_order_acquire) != kDone) {
    if (s.server_gone) return fail("the JACK server went away");
    if (std::chrono::steady_clock::now() > until) {
      jack_client_close(client);
      return fail("recording did not finish within " + std::to_string(seconds) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (transport) jack_transport_stop(client);
  if (s.start_frame != 0) {
    jack_client_close(client);
    return fail("the transport was at frame " + std::to_string(s.start_frame.load()) +
                ", not 0, when the file started");
  }
  jack_deactivate(client);
  jack_client_close(client);
  if (s.xruns) std::fprintf(stderr, "jack_playrec: %u xruns\n", s.xruns.load());
  if (!write_stereo(record_path, s, rate, error)) return fail(error);
  return 0;
}
