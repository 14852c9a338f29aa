// The CLAP part of the matrix encoders, which the module's factory lists
// after the decoder and the headphone monitor.
//   audio     one surround input (4.0: FL FR FC BC; 5.1: FL FR FC LFE BL BR,
//             named through the surround extension), one stereo output (Lt, Rt)
//   params    LFE level and gain, dB, id = index; value texts as the core's
//   state     the two values, one "symbol=value" line each
//   gui       the window (clap_window.cpp): the inputs' and the outputs'
//             meters, the position measured from the output
#include "plugins/clap/clap_encoder.h"
#include "plugins/clap/clap_descriptor.h"

#include <clap/ext/audio-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-features.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugins/clap/clap_state_text.h"
#include "plugins/clap/clap_surround.h"
#include "plugins/clap/clap_window.h"
#include "plugins/core/value_text.h"
#include "plugins/encoder/encoder.h"
#include "plugins/ui/meter_view.h"

namespace {

using namespace quadfx::plugin;
using quadfx::Speaker;

constexpr uint32_t BlockFrames = 4096;  // the encoder's block; longer host blocks are split
const char *const Features[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_SURROUND,
                                CLAP_PLUGIN_FEATURE_STEREO, nullptr};

// The descriptor keeps raw pointers into id, so an entry must not be moved or its id changed once
// the descriptor is filled.
struct Listed {
    std::string id;
    clap_plugin_descriptor_t descriptor{};
};

// Builds the list on the first call and reuses it afterwards. The vector gets its full size up
// front and never grows, which keeps the descriptors' pointers valid. An index past the end gives
// null.
const Listed *ListedOf(uint32_t index) {
    // Freed when the module is unloaded.
    static const std::unique_ptr<std::vector<Listed>> listed = [] {
        auto all = std::make_unique<std::vector<Listed>>(EncoderKinds);
        for (uint32_t k = 0; k < EncoderKinds; ++k) {
            Listed &l = (*all)[k];
            const PluginDescription &about = AboutOf(static_cast<EncoderKind>(k));
            // The id comes before the descriptor, which stores its c_str(). The version and
            // purpose texts are borrowed from about in the same way and have to live as long.
            l.id = "quadfx." + about.name;
            l.descriptor = ClapDescriptor(l.id.c_str(), DescriptionOf(static_cast<EncoderKind>(k)).title,
                                          about.version.c_str(), about.purpose.c_str(), Features);
        }
        return all;
    }();
    return index < listed->size() ? &(*listed)[index] : nullptr;
}

// One instance. The values exist from creation to destruction, the encoder only between Activate
// and Deactivate, so whatever uses the encoder outside processing checks it for null first.
struct EncoderPlugin : ClapWindowed {
    EncoderKind kind = EncoderKind::FourPointZero;
    std::unique_ptr<ControlStore> values;  // main and audio thread
    std::unique_ptr<Encoder> encoder;      // while active
    std::vector<float> silence, discard;   // stand-ins for missing channels
    const PluginDescription &About() const { return AboutOf(kind); }
};

// plugin_data is a void pointer made from a ClapWindowed pointer, so it has to be cast back to
// that type before the step down to EncoderPlugin.
EncoderPlugin &Of(const clap_plugin_t *p) {
    return static_cast<EncoderPlugin &>(*static_cast<ClapWindowed *>(p->plugin_data));
}

bool Activate(const clap_plugin_t *p, double rate, uint32_t, uint32_t maxFrames) {
    EncoderPlugin &m = Of(p);
    m.encoder = Encoder::Create(m.kind, BlockFrames, rate);
    // A new encoder takes over the stored values, so changes made while the plug-in was inactive
    // are heard from the first block.
    for (unsigned c = 0; c < EncoderControls; ++c) m.encoder->SetControl(c, static_cast<float>(m.values->Get(c)));
    m.silence.assign(std::max<uint32_t>(maxFrames, 1), 0.0f);
    m.discard.assign(std::max<uint32_t>(maxFrames, 1), 0.0f);
    return true;
}

void Deactivate(const clap_plugin_t *p) { Of(p).encoder.reset(); }

// Writes the value to the store and, while active, to the encoder. Without an encoder the store
// alone is enough, as Activate copies it. Other events and unknown ids are ignored.
void SetValue(EncoderPlugin &m, const clap_event_header_t *e) {
    if (e->space_id != CLAP_CORE_EVENT_SPACE_ID || e->type != CLAP_EVENT_PARAM_VALUE) return;
    // The cast holds only after the check of space and type above; other events have a different
    // layout behind the header.
    const auto *v = reinterpret_cast<const clap_event_param_value_t *>(e);
    if (v->param_id >= EncoderControls) return;
    m.values->Set(v->param_id, v->value);
    if (m.encoder) m.encoder->SetControl(v->param_id, static_cast<float>(v->value));
}

clap_process_status Process(const clap_plugin_t *p, const clap_process_t *process) {
    EncoderPlugin &m = Of(p);
    const uint32_t frames = process->frames_count;
    if (!m.encoder || frames > m.silence.size()) return CLAP_PROCESS_ERROR;
    const unsigned inputs = m.encoder->Description().inputs;
    const clap_audio_buffer_t *in = process->audio_inputs_count ? &process->audio_inputs[0] : nullptr;
    clap_audio_buffer_t *out = process->audio_outputs_count ? &process->audio_outputs[0] : nullptr;
    const float *ins[quadfx::MaxChannels];
    for (unsigned c = 0; c < inputs; ++c)
        ins[c] = in && in->data32 && c < in->channel_count ? in->data32[c] : m.silence.data();
    float *outs[2];
    for (uint32_t c = 0; c < 2; ++c)
        outs[c] = out && out->data32 && c < out->channel_count ? out->data32[c] : m.discard.data();
    // Clears the hint that a channel holds one constant value, which the host may have left set
    // from an earlier use of the buffer.
    if (out) out->constant_mask = 0;
    // The values as the main thread left them (a state loaded while active),
    // then the block's events, each at its frame.
    for (unsigned c = 0; c < EncoderControls; ++c)
        m.encoder->SetControl(c, static_cast<float>(m.values->Get(c)));
    auto run = [&](uint32_t from, uint32_t to) {
        if (to <= from) return;
        const float *at[quadfx::MaxChannels];
        for (unsigned c = 0; c < inputs; ++c) at[c] = ins[c] == m.silence.data() ? ins[c] : ins[c] + from;
        float *lt = outs[0] == m.discard.data() ? outs[0] : outs[0] + from;
        float *rt = outs[1] == m.discard.data() ? outs[1] : outs[1] + from;
        m.encoder->Process(at, lt, rt, to - from);
    };
    uint32_t done = 0;
    const clap_input_events_t *events = process->in_events;
    const uint32_t count = events ? events->size(events) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t *e = events->get(events, i);
        // Keeps the pieces in order and inside the block. With 256 frames and events at 64, 64 and
        // 300, the runs are 0 to 64, nothing, then 64 to 256; the last value is set after the
        // audio and counts from the next block.
        const uint32_t when = std::clamp<uint32_t>(e->time, done, frames);
        run(done, when);
        done = when;
        // Set after the run up to its frame, so the audio before the event still uses the old
        // value.
        SetValue(m, e);
    }
    run(done, frames);
    SendWindowEdits(m.window, process->out_events);
    return CLAP_PROCESS_CONTINUE;
}

// ---- audio ports and the surround map ------------------------------------------

uint32_t PortCount(const clap_plugin_t *, bool) { return 1; }

// One port in each direction, so only index 0 exists. The invalid pair id tells the host that
// input and output do not share a buffer for in-place processing.
bool PortInfo(const clap_plugin_t *p, uint32_t index, bool input, clap_audio_port_info_t *info) {
    if (index != 0) return false;
    const EncoderDescription &about = DescriptionOf(Of(p).kind);
    info->id = input ? 0 : 1;
    std::snprintf(info->name, sizeof info->name, "%s",
                  input ? (about.inputs == 4 ? "4.0 mix" : "5.1 mix") : "Encoded stereo");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    // The input count has to match the number of speakers ChannelMap reports for the same kind.
    info->channel_count = input ? about.inputs : 2;
    info->port_type = input ? ClapPortSurround : CLAP_PORT_STEREO;
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

// The final return is reached only by a value outside the cases and falls back to front left.
uint8_t ClapChannelOf(Speaker s) {
    switch (s) {
        case Speaker::FrontLeft: return ClapSurroundFL;
        case Speaker::FrontRight: return ClapSurroundFR;
        case Speaker::FrontCentre: return ClapSurroundFC;
        case Speaker::Lfe: return ClapSurroundLFE;
        case Speaker::BackLeft: return ClapSurroundBL;
        case Speaker::BackRight: return ClapSurroundBR;
        case Speaker::FrontLeftOfCentre: return ClapSurroundFLC;
        case Speaker::FrontRightOfCentre: return ClapSurroundFRC;
        case Speaker::BackCentre: return ClapSurroundBC;
        case Speaker::SideLeft: return ClapSurroundSL;
        case Speaker::SideRight: return ClapSurroundSR;
    }
    return ClapSurroundFL;
}

// Sets one bit per speaker at its CLAP position. For 4.0 these are FL 0, FR 1, FC 2 and BC 8, so
// the mask is 1 + 2 + 4 + 256 = 263.
uint64_t MaskOf(EncoderKind kind) {
    uint64_t mask = 0;
    for (Speaker s : DescriptionOf(kind).speakers) mask |= uint64_t{1} << ClapChannelOf(s);
    return mask;
}

// Only the exact speaker set is accepted; a mask with one speaker more or fewer is refused.
bool MaskSupported(const clap_plugin_t *p, uint64_t mask) { return mask == MaskOf(Of(p).kind); }

// Fills the map in the order of the input channels, writes at most capacity entries and returns
// how many it wrote. The stereo output has no map and gives 0.
uint32_t ChannelMap(const clap_plugin_t *p, bool input, uint32_t port, uint8_t *map, uint32_t capacity) {
    if (!input || port != 0) return 0;
    const auto &speakers = DescriptionOf(Of(p).kind).speakers;
    const uint32_t n = std::min<uint32_t>(capacity, static_cast<uint32_t>(speakers.size()));
    for (uint32_t c = 0; c < n; ++c) map[c] = ClapChannelOf(speakers[c]);
    return n;
}

// ---- params and state ------------------------------------------------------------

uint32_t ParamCount(const clap_plugin_t *) { return EncoderControls; }

bool ParamInfo(const clap_plugin_t *p, uint32_t index, clap_param_info_t *info) {
    if (index >= EncoderControls) return false;
    const ControlDescription &c = Of(p).About().controls[index];
    *info = clap_param_info_t{};
    // The id is the position in the control list, so reordering the controls would point a host's
    // saved automation at the wrong parameter.
    info->id = index;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    std::snprintf(info->name, sizeof info->name, "%s", c.label.c_str());
    info->min_value = c.minimum;
    info->max_value = c.maximum;
    info->default_value = c.defaultValue;
    return true;
}

// Reads the store rather than the encoder, so it also answers while the plug-in is inactive.
bool ParamValue(const clap_plugin_t *p, clap_id id, double *value) {
    if (id >= EncoderControls) return false;
    *value = Of(p).values->Get(id);
    return true;
}

bool ValueToText(const clap_plugin_t *p, clap_id id, double value, char *display, uint32_t size) {
    if (id >= EncoderControls || size == 0) return false;
    std::snprintf(display, size, "%s", ValueText(Of(p).About().controls[id], value).c_str());
    return true;
}

// The target is written only when the text parses; on failure it keeps its old content.
bool TextToValue(const clap_plugin_t *p, clap_id id, const char *display, double *value) {
    if (id >= EncoderControls || !display) return false;
    const auto v = ValueOfText(Of(p).About().controls[id], display);
    if (!v) return false;
    *value = *v;
    return true;
}

// Parameter exchange without audio: the window's edits go out first, then the host's events are
// applied in order, their frame times unused.
void ParamFlush(const clap_plugin_t *p, const clap_input_events_t *in, const clap_output_events_t *out) {
    SendWindowEdits(Of(p).window, out);
    const uint32_t count = in ? in->size(in) : 0;
    for (uint32_t i = 0; i < count; ++i) SetValue(Of(p), in->get(in, i));
}

bool StateSave(const clap_plugin_t *p, const clap_ostream_t *stream) {
    const EncoderPlugin &m = Of(p);
    return WriteStateText(stream, SaveControls(m.About(), m.values->All()));
}

// Works on a copy of the current values and stores it only once reading and parsing have both
// succeeded, so a failed load changes nothing. The encoder is not touched here; Process picks the
// values up at its next block.
bool StateLoad(const clap_plugin_t *p, const clap_istream_t *stream) {
    EncoderPlugin &m = Of(p);
    const auto text = ReadStateText(stream);
    if (!text) return false;
    std::vector<double> values = m.values->All();
    if (!LoadControls(m.About(), *text, values)) return false;
    m.values->SetAll(values);
    return true;
}

const clap_plugin_audio_ports_t kPorts = {PortCount, PortInfo};
const ClapPluginSurround kSurround = {MaskSupported, ChannelMap};
const clap_plugin_params_t kParams = {ParamCount, ParamInfo, ParamValue, ValueToText, TextToValue, ParamFlush};
const clap_plugin_state_t kState = {StateSave, StateLoad};

// Matches ids by text. Both surround ids lead to the same table, and an id not matched here is
// passed on to the window part.
const void *Extension(const clap_plugin_t *, const char *id) {
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &kPorts;
    if (!std::strcmp(id, ClapExtSurround) || !std::strcmp(id, ClapExtSurroundCompat)) return &kSurround;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &kParams;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &kState;
    return ClapWindowExtension(id);
}

}  // namespace

uint32_t EncoderClapCount() { return EncoderKinds; }

const clap_plugin_descriptor_t *EncoderClapDescriptor(uint32_t index) {
    const Listed *l = ListedOf(index);
    return l ? &l->descriptor : nullptr;
}

// Finds the kind whose id matches and builds an instance for it; an unknown id gives null before
// anything is allocated. The host owns the result and frees it through destroy.
const clap_plugin_t *CreateEncoderClap(const clap_host_t *host, const char *id) {
    for (uint32_t k = 0; k < EncoderKinds; ++k) {
        const Listed *l = ListedOf(k);
        if (std::strcmp(l->id.c_str(), id) != 0) continue;
        auto *m = new EncoderPlugin;
        // Set before the first About(), which looks the description up by kind.
        m->kind = static_cast<EncoderKind>(k);
        m->values = std::make_unique<ControlStore>(m->About());
        m->window.host = host;
        m->window.about = &m->About();
        MakeEditQueue(m->window);
        m->window.content.meters = &quadfx::ui::EncoderView(m->kind);
        m->window.values = m->values.get();
        m->window.context = m;
        // Looks the encoder up anew on each call, because it comes and goes with activation. While
        // inactive, the meter and probe are left as LiveSide sets them.
        m->window.live = [](void *c) {
            const EncoderPlugin &q = *static_cast<EncoderPlugin *>(c);
            quadfx::ui::LiveSide live;
            if (q.encoder) live.meter = &q.encoder->Meter(), live.probe = &q.encoder->Probe();
            return live;
        };
        clap_plugin_t &c = m->clap;
        c.desc = &l->descriptor;
        // Stored as a ClapWindowed pointer because Of casts it back to exactly that type.
        c.plugin_data = static_cast<ClapWindowed *>(m);
        c.init = [](const clap_plugin_t *) { return true; };
        c.destroy = [](const clap_plugin_t *p) {
            // The window goes first: it holds pointers to the values and to the instance, which
            // the delete frees.
            CloseWindow(Of(p).window);
            delete &Of(p);
        };
        c.activate = Activate;
        c.deactivate = Deactivate;
        c.start_processing = [](const clap_plugin_t *) { return true; };
        c.stop_processing = [](const clap_plugin_t *) {};
        // Resets only the encoder's running state; the stored parameter values stay.
        c.reset = [](const clap_plugin_t *p) {
            if (Of(p).encoder) Of(p).encoder->Reset();
        };
        c.process = Process;
        c.get_extension = Extension;
        c.on_main_thread = [](const clap_plugin_t *) {};
        return &c;
    }
    return nullptr;
}
