// quadfx-live: one operator as a JACK client over the plug-in core, for a
// running JACK or PipeWire-JACK server. `quadfx live` runs this program, so
// that quadfx itself needs no libjack.
//   quadfx-live OP [--set NAME=VALUE]... [--name CLIENT] [--plugin-dir DIR]
// Ports in_l, in_r (audio in) and out_l, out_r (audio out). NAME is a
// control's label, its symbol or its number; VALUE is read as the plug-ins
// read typed values ("200 ms", "0.2 s", "-6 dB", an entry's name). The
// process callback follows the JACK transport; settings are fixed for the run
// (the instances for a moving operator's span and the transport are prepared
// by the core's own worker). Runs until SIGINT or SIGTERM, or until the
// server goes away.
#include <jack/jack.h>
#include <jack/transport.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/core/controls.h"
#include "plugins/core/value_text.h"
#include "plugins/core/worker.h"

namespace {

using namespace quadfx;
using namespace quadfx::plugin;

// Stored from a signal handler and from JACK's shutdown callback, which do nothing else. Closing a
// client or joining a thread has no place in either, so main polls both flags every 50 ms and
// cleans up itself.
std::atomic<bool> gStop{false};
std::atomic<bool> gServerGone{false};

struct Live {
    jack_client_t *client = nullptr;
    jack_port_t *in[2] = {};
    jack_port_t *out[2] = {};
    Worker worker;
    std::unique_ptr<ControlStore> values;
    std::unique_ptr<Core> core;
};

int Process(jack_nframes_t frames, void *arg) {
    Live &s = *static_cast<Live *>(arg);
    const float *in[2];
    float *out[2];
    for (int c = 0; c < 2; ++c) {
        in[c] = static_cast<const float *>(jack_port_get_buffer(s.in[c], frames));
        out[c] = static_cast<float *>(jack_port_get_buffer(s.out[c], frames));
    }
    jack_position_t position;
    Transport transport;
    transport.known = true;
    transport.rolling = jack_transport_query(s.client, &position) == JackTransportRolling;
    transport.frame = position.frame;
    s.core->Process(in[0], in[1], out[0], out[1], frames, &transport);
    return 0;
}

// The core's delay added to what reaches the ports through this client.
void Latency(jack_latency_callback_mode_t mode, void *arg) {
    Live &s = *static_cast<Live *>(arg);
    const jack_nframes_t delay = s.core->Latency();
    jack_latency_range_t range;
    for (int c = 0; c < 2; ++c) {
        // Capture latency travels downstream, from an input to the output of the same channel:
        // with a delay of 256, an input range of 128 to 128 becomes 384 to 384 on the output.
        if (mode == JackCaptureLatency) {
            jack_port_get_latency_range(s.in[c], mode, &range);
            range.min += delay;
            range.max += delay;
            jack_port_set_latency_range(s.out[c], mode, &range);
        } else {
            // Playback latency travels upstream, so here the output's range is read and the
            // input's is set.
            jack_port_get_latency_range(s.out[c], mode, &range);
            range.min += delay;
            range.max += delay;
            jack_port_set_latency_range(s.in[c], mode, &range);
        }
    }
}

void OnShutdown(void *) { gServerGone = true; }
void OnSignal(int) { gStop = true; }

// std::exit runs no destructors of main's locals, so a failure after the client is opened leaves
// its release to the end of the process. Callers rely on this not returning: the lines after a
// failed check use the checked value.
[[noreturn]] void Fail(ExitStatus status, const std::string &line) {
    std::fprintf(stderr, "quadfx live: error: %s\n", line.c_str());
    std::exit(status);
}

// The control values the --set options ask for, over the defaults.
std::vector<float> Values(const PluginDescription &about, const std::vector<std::string> &sets) {
    // Index i here is control i of the description; Core::Create and the printout in main count on
    // the same order.
    std::vector<float> values;
    for (const ControlDescription &c : about.controls) values.push_back(c.defaultValue);
    // Options are applied in the order given, so when a control is named twice the last value
    // wins.
    for (const std::string &set : sets) {
        // Splits at the first equals sign, so a value may contain further ones: "a=b=c" gives the
        // name "a" and the text "b=c".
        const size_t eq = set.find('=');
        if (eq == std::string::npos) Fail(ExitUsage, "--set " + set + ": use NAME=VALUE");
        const std::string name = set.substr(0, eq), text = set.substr(eq + 1);
        const int index = FindControl(about, name);
        if (index < 0) {
            std::string names;
            for (const ControlDescription &c : about.controls) names += (names.empty() ? "" : ", ") + c.label;
            Fail(ExitUsage, about.name + " has no control " + name + " (" + (names.empty() ? "it has none" : names) + ")");
        }
        const ControlDescription &c = about.controls[index];
        const auto value = ValueOfText(c, text);
        if (!value) {
            std::string range = c.kind == ControlKind::Choice
                                    ? "an entry of " + std::to_string(c.entries.size())
                                    : ValueText(c, c.minimum) + " to " + ValueText(c, c.maximum);
            Fail(ExitUsage, "\"" + text + "\" is no value for " + c.label + " (" + range + ")");
        }
        // Already checked against the control's range by ValueOfText; narrowed because controls
        // hold floats.
        values[index] = static_cast<float>(*value);
    }
    return values;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"quadfx live: runs an operator live as a JACK client"};
    std::string opName, clientName, pluginDir;
    std::vector<std::string> sets;
    app.add_option("OP", opName, "operator name or path to its .so")->required();
    app.add_option("--set", sets, "NAME=VALUE: a control by label, symbol or number, a value with or without unit")
        ->allow_extra_args(false);
    app.add_option("--name", clientName, "the JACK client's name (default: the operator's)");
    app.add_option("--plugin-dir", pluginDir, "folder of the operator plug-ins")->default_str("<exe dir>/../lib/quadfx");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        Fail(ExitUsage, e.what());
    }

    std::unique_ptr<Operator> op;
    try {
        op = LoadOperator(opName, pluginDir.empty() ? DefaultPluginDir() : pluginDir);
    } catch (const HostError &e) {
        Fail(e.status, e.what());
    }
    const PluginDescription about = DescribePlugin(*op);
    const std::vector<float> values = Values(about, sets);

    Live s;
    const bool exact = !clientName.empty();
    if (clientName.empty()) clientName = op->name;
    jack_status_t status{};
    const auto options = static_cast<jack_options_t>(JackNoStartServer | (exact ? JackUseExactName : 0));
    s.client = jack_client_open(clientName.c_str(), options, &status);
    if (!s.client) {
        // libjack reports any refusal of an exact name as a server error: a
        // client under a free name tells whether the server is there.
        bool taken = (status & JackNameNotUnique) != 0;
        if (!taken && exact) {
            jack_status_t probeStatus{};
            if (jack_client_t *probe = jack_client_open("quadfx-live", JackNoStartServer, &probeStatus)) {
                taken = true;
                jack_client_close(probe);
            }
        }
        Fail(ExitFailure, taken ? "the JACK client name " + clientName + " is taken"
                                : std::string("no JACK server to connect to"));
    }
    const char *names[2][2] = {{"in_l", "in_r"}, {"out_l", "out_r"}};
    for (int c = 0; c < 2; ++c) {
        s.in[c] = jack_port_register(s.client, names[0][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        s.out[c] = jack_port_register(s.client, names[1][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!s.in[c] || !s.out[c]) Fail(ExitFailure, "JACK refuses the ports of " + clientName);
    }

    LogSink log;
    log.error = [](void *, const char *line) { std::fprintf(stderr, "quadfx live: %s\n", line); };
    log.note = log.error;
    std::string why;
    const double rate = jack_get_sample_rate(s.client);
    s.values = std::make_unique<ControlStore>(about);
    for (size_t i = 0; i < values.size(); ++i) s.values->Set(i, values[i]);
    CoreSetup setup;
    setup.hostRate = rate;
    setup.maxBlock = jack_get_buffer_size(s.client);
    setup.work = s.worker.Queue();
    setup.log = log;
    setup.controls = s.values.get();
    setup.concurrentWorker = true;
    s.core = Core::Create(*op, setup, &why);
    if (!s.core) Fail(ExitFailure, op->name + " cannot run at " + std::to_string(rate) + " Hz: " + why);
    s.worker.Start(*s.core);

    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    jack_on_shutdown(s.client, OnShutdown, nullptr);
    jack_set_process_callback(s.client, Process, &s);
    jack_set_latency_callback(s.client, Latency, &s);
    if (jack_activate(s.client) != 0) Fail(ExitFailure, "JACK will not start " + clientName);
    std::printf("quadfx live: %s as JACK client %s at %.0f Hz, latency %u samples; ports in_l, in_r, out_l, out_r\n",
                op->name.c_str(), jack_get_client_name(s.client), rate, s.core->Latency());
    for (size_t i = 0; i < about.controls.size(); ++i)
        std::printf("  %s: %s\n", about.controls[i].label.c_str(), ValueText(about.controls[i], values[i]).c_str());
    std::fflush(stdout);

    while (!gStop && !gServerGone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!gServerGone) {
        jack_deactivate(s.client);
        jack_client_close(s.client);
    }
    s.worker.Stop();
    if (gServerGone) Fail(ExitFailure, "the JACK server went away");
    return ExitOk;
}
