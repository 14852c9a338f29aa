// The VST3 part: every deliverable in the bundle's operators/ folder as one
// VST3 class over the plug-in core, written directly on the VST3 interface
// headers of Debian's dpf-source (travesty), because only the plug-in's own
// edit controller can answer get_parameter_string_for_value and
// get_parameter_value_for_string with the operator's texts.
//
// One object is component, audio processor and edit controller (the
// single-component form hosts look for first). One stereo bus each way, 32-bit
// samples. Parameters: one per control of the core, id = index, normalised
// linearly over the control's range. setActive(true) builds the core with the
// values set so far (they hold from the first frame); setActive(false) ends
// it. Settings change through the core's own worker, or at once, on the
// frame of their point, in a block whose process mode is offline; the
// transport comes from the ProcessContext. After the operators the module offers the
// decoder (a 4.0 output bus: left, right, centre, surround) and the headphone
// monitor, with one control each, Steering (passive, active); the headphone
// monitor's responses are $QUADFX_SOFA's, else the set libmysofa ships,
// loaded in setActive. Then the matrix encoders (a 4.0 input bus, L R C S
// or, asked for, L R Ls Rs as quad; a 5.1 bus, L R C LFE Ls Rs) with their
// two controls. Every class's controller view ("editor") is the window
// (vst3_view.cpp): an operator's dot measured there from the output the
// audio side captures while a view is open,
// the monitors' and encoders' meters, direction and dot by their own.
#include <travesty/audio_processor.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugins/core/bundle.h"
#include "plugins/core/controls.h"
#include "plugins/core/tail.h"
#include "plugins/core/value_text.h"
#include "plugins/core/worker.h"
#include "plugins/encoder/encoder.h"
#include "plugins/meter/frame_ring.h"
#include "plugins/monitor/monitor.h"
#include "plugins/ui/meter_view.h"
#include "plugins/vst3/vst3_view.h"

namespace {

using namespace quadfx::plugin;

constexpr uint32_t BlockFrames = 4096;  // the monitors' block and the default largest block (longer runs are split)
constexpr size_t MaxChanges = 512;      // parameter points taken per block
constexpr uint32_t InfiniteTail = 0xFFFFFFFF;  // kInfiniteTail, which travesty leaves out

// ---- strings ----------------------------------------------------------------------

void ToUtf16(const std::string &in, int16_t *out, size_t size) {
    // The size counts 16-bit units including the final zero, so it must be at least 1; text that
    // does not fit is cut at size - 1 units.
    size_t n = 0;
    for (size_t i = 0; i < in.size() && n + 1 < size;) {
        const auto c = static_cast<unsigned char>(in[i]);
        uint32_t code = c;
        size_t len = 1;
        // The lead byte gives the sequence length and the top bits of the code. For the bytes C3
        // A9, the lead leaves 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
        if (c >= 0xF0) code = c & 0x07, len = 4;
        else if (c >= 0xE0) code = c & 0x0F, len = 3;
        else if (c >= 0xC0) code = c & 0x1F, len = 2;
        // Stops at the end of the text, so a sequence cut short reads nothing past it.
        for (size_t k = 1; k < len && i + k < in.size(); ++k) code = (code << 6) | (in[i + k] & 0x3F);
        i += len;
        // A code above 0xFFFF would need two units in UTF-16; one question mark takes its place.
        if (code > 0xFFFF) code = '?';
        out[n++] = static_cast<int16_t>(code);
    }
    out[n] = 0;
}

// Ends at the first zero or after size units, so the input needs no terminator when it fills its
// array.
std::string ToUtf8(const int16_t *in, size_t size) {
    std::string out;
    for (size_t i = 0; i < size && in[i]; ++i) {
        // int16_t is signed: without the cast, units from 0x8000 up would be negative and be taken
        // for ASCII.
        const auto code = static_cast<uint16_t>(in[i]);
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

// The array's size is deduced from the argument, so a longer text is cut to fit and still ends in
// a zero.
template <size_t N>
void Copy(char (&to)[N], const std::string &from) {
    std::snprintf(to, N, "%s", from.c_str());
}

// ---- the bundle ----------------------------------------------------------------------

struct Listed {
    BundledPlugin plugin;      // for the decoder and the headphone monitor: a name, no operator
    std::string title;         // the name hosts list: the operator's, or "quadfx decoder", ...
    v3_tuid classId{};
    int monitor = -1;          // a MonitorKind, or -1 for an operator
    int encoder = -1;          // an EncoderKind, or -1
};

// A class id made of the name, the same in every build: two FNV-1a hashes.
void ClassIdOf(const std::string &name, v3_tuid id) {
    // Hosts find a class again by its id, so renaming a plug-in makes it a different one to saved
    // projects. The second hash starts elsewhere and adds a constant at each step, which makes the
    // two halves differ.
    uint64_t a = 14695981039346656037ull, b = 1099511628211ull ^ 0x7175616466787633ull;
    for (unsigned char c : "quadfx:" + name) {
        a = (a ^ c) * 1099511628211ull;
        b = (b ^ c) * 1099511628211ull + 0x9E3779B97F4A7C15ull;
    }
    // The bytes are taken by shifting, lowest first, so the id does not depend on the machine's
    // byte order.
    for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(a >> (8 * i)), id[8 + i] = static_cast<uint8_t>(b >> (8 * i));
}

// Freed when the module is unloaded (after the host has released every object of it).
const std::vector<std::unique_ptr<Listed>> &Bundle() {
    static const std::unique_ptr<std::vector<std::unique_ptr<Listed>>> listed = [] {
        auto list = std::make_unique<std::vector<std::unique_ptr<Listed>>>();
        const std::string folder = ModuleFolder(reinterpret_cast<const void *>(&ClassIdOf));
        for (BundledPlugin &plugin : LoadBundle(folder + "operators/")) {
            auto l = std::make_unique<Listed>();
            l->plugin = std::move(plugin);
            l->title = l->plugin.name;
            ClassIdOf(l->plugin.name, l->classId);
            list->push_back(std::move(l));
        }
        // Then the decoder and the headphone monitor, whose one control is Steering.
        for (uint32_t k = 0; k < MonitorKinds; ++k) {
            auto l = std::make_unique<Listed>();
            const MonitorDescription &about = DescriptionOf(static_cast<MonitorKind>(k));
            l->plugin.name = about.name;
            l->title = about.title;
            l->plugin.about = AboutOf(static_cast<MonitorKind>(k));
            l->monitor = static_cast<int>(k);
            ClassIdOf(l->plugin.name, l->classId);
            list->push_back(std::move(l));
        }
        // Then the matrix encoders, with their two controls.
        for (uint32_t k = 0; k < EncoderKinds; ++k) {
            auto l = std::make_unique<Listed>();
            l->plugin.about = AboutOf(static_cast<EncoderKind>(k));
            l->plugin.name = l->plugin.about.name;
            l->title = DescriptionOf(static_cast<EncoderKind>(k)).title;
            l->encoder = static_cast<int>(k);
            ClassIdOf(l->plugin.name, l->classId);
            list->push_back(std::move(l));
        }
        return list;
    }();
    return *listed;
}

// ---- the plug-in ---------------------------------------------------------------------

struct Plugin;

// An interface pointer: the vtable, then the object it belongs to.
template <typename Vtable>
struct Slot {
    // Must stay the first member: the host receives the address of the slot and expects to find
    // the table pointer there.
    const Vtable *vtable;
    Plugin *owner;
};

// One parameter point: the frame within the block at which it applies, the control's index and the
// normalised value from 0 to 1.
struct Change {
    int32_t offset;
    v3_param_id id;
    double value;
};

struct Plugin {
    Slot<v3_component_cpp> component;
    Slot<v3_audio_processor_cpp> processor;
    Slot<v3_edit_controller_cpp> controller;
    Slot<v3_process_context_requirements_cpp> requirements;
    // Starts at 1 for the code that creates the object; CreateInstance gives that reference up
    // again.
    std::atomic<uint32_t> refs{1};

    const Listed *listed = nullptr;
    const PluginDescription *about = nullptr;
    std::unique_ptr<ControlStore> values;  // plain values

    double rate = 48000;
    uint32_t maxBlock = BlockFrames;
    std::unique_ptr<Worker> worker;
    std::unique_ptr<Core> core;
    std::unique_ptr<Monitor> monitor;  // the decoder or the headphone monitor, while active
    std::unique_ptr<FrameRing> output;  // with the core: its output while a view is open, read by the view
    std::atomic<uint32_t> windowsOpen{0};  // views attached
    v3_component_handler **handler = nullptr;  // the host's, for the window's edits
    std::unique_ptr<Encoder> encoder;  // a matrix encoder, while active
    v3_speaker_arrangement inputArrangement = 0;  // an encoder's input bus, as the host set it
    std::vector<float> silence, discard;
    Change changes[MaxChanges];

    size_t Count() const { return about->controls.size(); }
    // Normalised linearly over the control's scale (logarithmic for the span).
    double Plain(v3_param_id id, double normalised) const {
        const ControlDescription &c = about->controls[id];
        const double low = ScaleOf(c, c.minimum), high = ScaleOf(c, c.maximum);
        const double v = ValueAtScale(c, low + std::clamp(normalised, 0.0, 1.0) * (high - low));
        return std::clamp<double>(c.integer ? std::round(v) : v, c.minimum, c.maximum);
    }
    double Normalised(v3_param_id id, double plain) const {
        const ControlDescription &c = about->controls[id];
        const double low = ScaleOf(c, c.minimum), range = ScaleOf(c, c.maximum) - low;
        plain = std::clamp<double>(plain, c.minimum, c.maximum);
        return range > 0 ? std::clamp((ScaleOf(c, plain) - low) / range, 0.0, 1.0) : 0.0;
    }
};

// Leads from the interface pointer the host passes back to the object. Vtable must be the type of
// the interface being called, as that is the slot self points to.
template <typename Vtable>
Plugin &Of(void *self) {
    return *static_cast<Slot<Vtable> *>(self)->owner;
}

// ---- FUnknown, shared by every interface -------------------------------------------

v3_result QueryPlugin(Plugin &p, const v3_tuid iid, void **obj) {
    // The base interfaces are answered with the component's slot whichever interface was asked, so
    // a host comparing those pointers sees one object.
    void *found = nullptr;
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_base_iid) ||
        v3_tuid_match(iid, v3_component_iid))
        found = &p.component;
    else if (v3_tuid_match(iid, v3_audio_processor_iid))
        found = &p.processor;
    else if (v3_tuid_match(iid, v3_edit_controller_iid))
        found = &p.controller;
    else if (v3_tuid_match(iid, v3_process_context_requirements_iid))
        found = &p.requirements;
    *obj = found;
    if (!found) return V3_NO_INTERFACE;
    // The pointer handed out counts as a reference, which the host releases later.
    p.refs.fetch_add(1);
    return V3_OK;
}

void Shut(Plugin &p) {
    if (p.worker) p.worker->Stop();
    p.core.reset();
    // Replaced input is told once, when the monitor stops (never from process).
    if (p.monitor)
        if (const uint64_t n = p.monitor->TakeSanitised())
            std::fprintf(stderr,
                         "quadfx: %s: %llu input samples that were not numbers or beyond 48 dB above full scale "
                         "replaced\n",
                         p.about->name.c_str(), static_cast<unsigned long long>(n));
    p.monitor.reset();
    p.encoder.reset();
    p.worker.reset();
    p.output.reset();
}

uint32_t Unref(Plugin &p) {
    const uint32_t left = p.refs.fetch_sub(1) - 1;
    if (left == 0) {
        Shut(p);
        if (p.handler) v3_cpp_obj_unref(p.handler);
        delete &p;
    }
    return left;
}

// Instantiated once per interface, because each receives the address of a different slot; all of
// them end at the same object and count.
template <typename Vtable>
v3_result V3_API Query(void *self, const v3_tuid iid, void **obj) {
    return QueryPlugin(Of<Vtable>(self), iid, obj);
}
template <typename Vtable>
uint32_t V3_API Ref(void *self) {
    return Of<Vtable>(self).refs.fetch_add(1) + 1;
}
template <typename Vtable>
uint32_t V3_API UnrefOf(void *self) {
    return Unref(Of<Vtable>(self));
}
// The three functions that open every interface table, bound to the slot type of that table.
template <typename Vtable>
constexpr v3_funknown Unknown() {
    return v3_funknown{Query<Vtable>, Ref<Vtable>, UnrefOf<Vtable>};
}

v3_result V3_API Initialize(void *, v3_funknown **) { return V3_OK; }
// The component and the controller are the same object, so a host may terminate it through both;
// the second call finds nothing left to shut.
template <typename Vtable>
v3_result V3_API Terminate(void *self) {
    Shut(Of<Vtable>(self));
    return V3_OK;
}

// ---- state, shared by the component and the controller ------------------------------

v3_result ReadState(Plugin &p, v3_bstream **stream) {
    if (!stream || !*stream) return V3_INVALID_ARG;
    std::string text;
    char buffer[4096];
    for (;;) {
        int32_t got = 0;
        if (v3_cpp_obj(stream)->read(stream, buffer, sizeof buffer, &got) != V3_OK || got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > (1u << 20)) return V3_INVALID_ARG;
    }
    std::vector<double> values = p.values->All();
    if (!LoadControls(*p.about, text, values)) return V3_INVALID_ARG;
    p.values->SetAll(values);
    return V3_OK;
}

v3_result WriteState(Plugin &p, v3_bstream **stream) {
    if (!stream || !*stream) return V3_INVALID_ARG;
    std::string text = SaveControls(*p.about, p.values->All());
    for (size_t done = 0; done < text.size();) {
        int32_t wrote = 0;
        if (v3_cpp_obj(stream)->write(stream, text.data() + done, static_cast<int32_t>(text.size() - done), &wrote) != V3_OK ||
            wrote <= 0)
            return V3_INTERNAL_ERR;
        done += static_cast<size_t>(wrote);
    }
    return V3_OK;
}

// ---- IComponent ----------------------------------------------------------------------

using C = v3_component_cpp;

v3_result V3_API ControllerClassId(void *, v3_tuid) { return V3_NOT_IMPLEMENTED; }  // the component is its controller
v3_result V3_API SetIoMode(void *, int32_t) { return V3_OK; }
// One audio bus in each direction and no event buses.
int32_t V3_API BusCount(void *, int32_t type, int32_t) { return type == V3_AUDIO ? 1 : 0; }

// The output's channels: 2, or the decoder's 4.
int32_t OutputChannels(const Listed &l) {
    return l.monitor < 0 ? 2 : static_cast<int32_t>(DescriptionOf(static_cast<MonitorKind>(l.monitor)).outputs);
}
int32_t OutputChannels(const Plugin &p) { return OutputChannels(*p.listed); }

// The input's channels: 2, or an encoder's 4 or 6.
int32_t InputChannels(const Plugin &p) {
    return p.listed->encoder < 0 ? 2 : static_cast<int32_t>(DescriptionOf(static_cast<EncoderKind>(p.listed->encoder)).inputs);
}

v3_result V3_API BusInfo(void *self, int32_t type, int32_t direction, int32_t index, v3_bus_info *info) {
    if (type != V3_AUDIO || index != 0) return V3_INVALID_ARG;
    const Plugin &p = Of<v3_component_cpp>(self);
    info->media_type = V3_AUDIO;
    info->direction = direction;
    info->channel_count = direction == V3_INPUT ? InputChannels(p) : OutputChannels(p);
    const char *name = direction == V3_INPUT ? (info->channel_count == 2 ? "Stereo in" : "Surround in")
                                             : (info->channel_count == 4 ? "Feeds out" : "Stereo out");
    ToUtf16(name, info->bus_name, 128);
    info->bus_type = V3_MAIN;
    info->flags = V3_DEFAULT_ACTIVE;
    return V3_OK;
}

v3_result V3_API RoutingInfo(void *, v3_routing_info *, v3_routing_info *) { return V3_NOT_IMPLEMENTED; }
v3_result V3_API ActivateBus(void *, int32_t, int32_t, int32_t, v3_bool) { return V3_OK; }

// ---- the encoders' input bus ----------------------------------------------------

constexpr v3_speaker_arrangement Cine40 = V3_SPEAKER_L | V3_SPEAKER_R | V3_SPEAKER_C | V3_SPEAKER_S;
constexpr v3_speaker_arrangement Music40 = V3_SPEAKER_L | V3_SPEAKER_R | V3_SPEAKER_LS | V3_SPEAKER_RS;
constexpr v3_speaker_arrangement Arr51 =
    V3_SPEAKER_L | V3_SPEAKER_R | V3_SPEAKER_C | V3_SPEAKER_LFE | V3_SPEAKER_LS | V3_SPEAKER_RS;

// The bus an encoder offers first: L R C S, or L R C LFE Ls Rs.
v3_speaker_arrangement DefaultInput(const Plugin &p) { return p.listed->encoder == 0 ? Cine40 : Arr51; }

// Whether an encoder takes this input bus: its own, or quad for the 4.0 one.
bool TakesInput(const Plugin &p, v3_speaker_arrangement in) {
    return in == DefaultInput(p) || (p.listed->encoder == 0 && in == Music40);
}

// The loudspeakers of the input bus's channels, which come in the order of
// the arrangement's bits.
std::vector<quadfx::Speaker> EncoderSpeakers(const Plugin &p) {
    using quadfx::Speaker;
    if (p.inputArrangement == Music40)
        return {Speaker::FrontLeft, Speaker::FrontRight, Speaker::BackLeft, Speaker::BackRight};
    return DescriptionOf(static_cast<EncoderKind>(p.listed->encoder)).speakers;
}

v3_result V3_API SetActive(void *self, v3_bool state) try {
    Plugin &p = Of<C>(self);
    if (!state) {
        Shut(p);
        return V3_OK;
    }
    if (p.core || p.monitor || p.encoder) return V3_OK;
    if (p.listed->encoder >= 0) {
        p.encoder =
            Encoder::Create(static_cast<EncoderKind>(p.listed->encoder), EncoderSpeakers(p), BlockFrames, p.rate);
        if (!p.encoder) return V3_INTERNAL_ERR;
        for (size_t i = 0; i < p.Count(); ++i) p.encoder->SetControl(i, static_cast<float>(p.values->Get(i)));
        p.silence.assign(std::max<uint32_t>(p.maxBlock, 1), 0.0f);
        p.discard.assign(std::max<uint32_t>(p.maxBlock, 1), 0.0f);
        return V3_OK;
    }
    if (p.listed->monitor >= 0) {
        std::string why;
        p.monitor = Monitor::Create(static_cast<MonitorKind>(p.listed->monitor), p.rate, BlockFrames,
                                    quadfx::plugin::SofaFromEnvironment(), &why);
        if (!p.monitor) {
            std::fprintf(stderr, "quadfx: %s cannot run: %s\n", p.about->name.c_str(), why.c_str());
            return V3_INTERNAL_ERR;
        }
        p.silence.assign(std::max<uint32_t>(p.maxBlock, 1), 0.0f);
        p.discard.assign(std::max<uint32_t>(p.maxBlock, 1), 0.0f);
        return V3_OK;
    }
    CoreSetup setup;
    setup.hostRate = p.rate;
    setup.maxBlock = p.maxBlock;
    setup.log.error = [](void *, const char *line) { std::fprintf(stderr, "%s\n", line); };
    setup.log.note = setup.log.error;
    setup.controls = p.values.get();
    setup.concurrentWorker = true;
    auto worker = std::make_unique<Worker>();
    setup.work = worker->Queue();
    std::string why;
    auto core = Core::Create(*p.listed->plugin.op, setup, &why);
    if (!core) {
        std::fprintf(stderr, "quadfx: %s cannot run: %s\n", p.about->name.c_str(), why.c_str());
        return V3_INTERNAL_ERR;
    }
    p.silence.assign(std::max<uint32_t>(p.maxBlock, 1), 0.0f);
    p.discard.assign(std::max<uint32_t>(p.maxBlock, 1), 0.0f);
    p.output = std::make_unique<FrameRing>(p.rate);
    worker->Start(*core);
    p.worker = std::move(worker);
    p.core = std::move(core);
    return V3_OK;
} catch (const std::exception &e) {
    std::fprintf(stderr, "quadfx: cannot start: %s\n", e.what());
    return V3_INTERNAL_ERR;
}

v3_result V3_API SetState(void *self, v3_bstream **stream) { return ReadState(Of<C>(self), stream); }
v3_result V3_API GetState(void *self, v3_bstream **stream) { return WriteState(Of<C>(self), stream); }

// The entries are matched by position, so their order must be that of the interface's declaration.
const v3_component_cpp ComponentVtable = {
    Unknown<C>(),
    {Initialize, Terminate<C>},
    {ControllerClassId, SetIoMode, BusCount, BusInfo, RoutingInfo, ActivateBus, SetActive, SetState, GetState},
};

// ---- IAudioProcessor ---------------------------------------------------------------

using A = v3_audio_processor_cpp;
constexpr v3_speaker_arrangement Stereo = V3_SPEAKER_L | V3_SPEAKER_R;
// The decoder's feeds: left, right, centre, surround, in the channel order
// of these bits.
constexpr v3_speaker_arrangement FourPointZero = V3_SPEAKER_L | V3_SPEAKER_R | V3_SPEAKER_C | V3_SPEAKER_S;

v3_speaker_arrangement OutputArrangement(const Plugin &p) { return OutputChannels(p) == 4 ? FourPointZero : Stereo; }

v3_speaker_arrangement InputArrangement(const Plugin &p) {
    if (p.listed->encoder < 0) return Stereo;
    return p.inputArrangement ? p.inputArrangement : DefaultInput(p);
}

v3_result V3_API SetArrangements(void *self, v3_speaker_arrangement *in, int32_t nIn, v3_speaker_arrangement *out,
                                 int32_t nOut) {
    Plugin &p = Of<v3_audio_processor_cpp>(self);
    if (nIn != 1 || nOut != 1 || out[0] != OutputArrangement(p)) return V3_FALSE;
    if (p.listed->encoder < 0) return in[0] == Stereo ? V3_OK : V3_FALSE;
    if (!TakesInput(p, in[0]) || p.encoder) return V3_FALSE;
    p.inputArrangement = in[0];
    return V3_OK;
}

v3_result V3_API GetArrangement(void *self, int32_t direction, int32_t index, v3_speaker_arrangement *arrangement) {
    if (index != 0) return V3_INVALID_ARG;
    const Plugin &p = Of<v3_audio_processor_cpp>(self);
    *arrangement = direction == V3_INPUT ? InputArrangement(p) : OutputArrangement(p);
    return V3_OK;
}

v3_result V3_API CanProcess(void *, int32_t size) { return size == V3_SAMPLE_32 ? V3_OK : V3_NOT_IMPLEMENTED; }

// Known once the plug-in is active; before that the answer is 0.
uint32_t V3_API LatencySamples(void *self) {
    const Plugin &p = Of<A>(self);
    return p.core ? p.core->Latency() : p.monitor ? p.monitor->Latency() : 0;
}

v3_result V3_API SetupProcessing(void *self, v3_process_setup *setup) {
    Plugin &p = Of<A>(self);
    // The negated comparison refuses a NaN rate along with zero and negative ones.
    if (setup->symbolic_sample_size != V3_SAMPLE_32 || !(setup->sample_rate > 0)) return V3_INVALID_ARG;
    p.rate = setup->sample_rate;
    p.maxBlock = static_cast<uint32_t>(std::max(setup->max_block_size, 1));
    return V3_OK;
}

v3_result V3_API SetProcessing(void *, v3_bool) { return V3_OK; }

// The block's parameter points, by offset (an insertion sort: few, mostly in order).
size_t TakeChanges(Plugin &p, v3_param_changes **changes) {
    if (!changes || !*changes) return 0;
    size_t n = 0;
    const int32_t queues = v3_cpp_obj(changes)->get_param_count(changes);
    for (int32_t q = 0; q < queues; ++q) {
        v3_param_value_queue **queue = v3_cpp_obj(changes)->get_param_data(changes, q);
        if (!queue || !*queue) continue;
        const v3_param_id id = v3_cpp_obj(queue)->get_param_id(queue);
        // Ids are control indexes, so anything past the last one is ignored; this check is what
        // allows Process to use the ids directly.
        if (id >= p.Count()) continue;
        const int32_t points = v3_cpp_obj(queue)->get_point_count(queue);
        // Points beyond MaxChanges are left out, as the array has no more room.
        for (int32_t k = 0; k < points && n < MaxChanges; ++k) {
            Change c{0, id, 0};
            if (v3_cpp_obj(queue)->get_point(queue, k, &c.offset, &c.value) != V3_OK) continue;
            // Larger offsets move up to make room. Offsets 0, 64 and then 32 end as 0, 32, 64;
            // equal ones keep their order of arrival, so the later point has the last word.
            size_t at = n++;
            while (at > 0 && p.changes[at - 1].offset > c.offset) p.changes[at] = p.changes[at - 1], --at;
            p.changes[at] = c;
        }
    }
    return n;
}

// The decoder or the headphone monitor: the Steering control (its last
// change in the block counts for the whole block), no transport.
v3_result ProcessMonitor(Plugin &p, v3_process_data *data) {
    const size_t changes = TakeChanges(p, data->input_params);
    for (size_t k = 0; k < changes; ++k) p.values->Set(p.changes[k].id, p.Plain(p.changes[k].id, p.changes[k].value));
    const quadfx::Steering steering =
        p.values->Get(0) >= 0.5 ? quadfx::Steering::Active : quadfx::Steering::Passive;
    const auto frames = static_cast<uint32_t>(std::max(data->nframes, 0));
    if (frames > p.silence.size()) return V3_INVALID_ARG;
    const v3_audio_bus_buffers *inBus = data->num_input_buses > 0 ? &data->inputs[0] : nullptr;
    v3_audio_bus_buffers *outBus = data->num_output_buses > 0 ? &data->outputs[0] : nullptr;
    const float *in[2];
    for (int c = 0; c < 2; ++c)
        in[c] = inBus && inBus->channel_buffers_32 && inBus->num_channels > 0
                    ? inBus->channel_buffers_32[std::min(c, inBus->num_channels - 1)]
                    : p.silence.data();
    // The monitor's outputs (decoder: left, centre, right, rear) by bus
    // channel (left, right, centre, surround).
    static const int kChannelOfFeed[4] = {0, 2, 1, 3};
    const int outputs = OutputChannels(p);
    float *out[4];
    for (int f = 0; f < outputs; ++f) {
        const int c = outputs == 4 ? kChannelOfFeed[f] : f;
        out[f] = outBus && outBus->channel_buffers_32 && c < outBus->num_channels ? outBus->channel_buffers_32[c]
                                                                                  : p.discard.data();
    }
    if (outBus) outBus->channel_silence_bitset = 0;
    p.monitor->Process(in[0], in[1], out, frames, steering);
    return V3_OK;
}

// A matrix encoder: its input bus in, Lt and Rt out, the two controls at
// their points' offsets.
v3_result ProcessEncoder(Plugin &p, v3_process_data *data) {
    const auto frames = static_cast<uint32_t>(std::max(data->nframes, 0));
    if (frames > p.silence.size()) return V3_INVALID_ARG;
    const size_t changes = TakeChanges(p, data->input_params);
    const v3_audio_bus_buffers *inBus = data->num_input_buses > 0 ? &data->inputs[0] : nullptr;
    v3_audio_bus_buffers *outBus = data->num_output_buses > 0 ? &data->outputs[0] : nullptr;
    const int inputs = InputChannels(p);
    const float *in[quadfx::MaxChannels];
    for (int c = 0; c < inputs; ++c)
        in[c] = inBus && inBus->channel_buffers_32 && c < inBus->num_channels ? inBus->channel_buffers_32[c]
                                                                              : p.silence.data();
    float *out[2];
    for (int c = 0; c < 2; ++c)
        out[c] = outBus && outBus->channel_buffers_32 && c < outBus->num_channels ? outBus->channel_buffers_32[c]
                                                                                  : p.discard.data();
    if (outBus) outBus->channel_silence_bitset = 0;
    auto run = [&](uint32_t from, uint32_t to) {
        if (to <= from) return;
        const float *at[quadfx::MaxChannels];
        for (int c = 0; c < inputs; ++c) at[c] = in[c] == p.silence.data() ? in[c] : in[c] + from;
        p.encoder->Process(at, out[0] == p.discard.data() ? out[0] : out[0] + from,
                           out[1] == p.discard.data() ? out[1] : out[1] + from, to - from);
    };
    for (size_t i = 0; i < p.Count(); ++i) p.encoder->SetControl(i, static_cast<float>(p.values->Get(i)));
    uint32_t at = 0;
    for (size_t i = 0; i < changes; ++i) {
        const Change &c = p.changes[i];
        const uint32_t when = std::clamp<uint32_t>(static_cast<uint32_t>(std::max(c.offset, 0)), at, frames);
        run(at, when);
        at = when;
        const double plain = p.Plain(c.id, c.value);
        p.values->Set(c.id, plain);
        p.encoder->SetControl(c.id, static_cast<float>(plain));
    }
    run(at, frames);
    return V3_OK;
}

v3_result V3_API Process(void *self, v3_process_data *data) {
    Plugin &p = Of<A>(self);
    if (p.monitor) return ProcessMonitor(p, data);
    if (p.encoder) return ProcessEncoder(p, data);
    if (!p.core) return V3_NOT_INITIALIZED;
    p.core->SetOffline(data->process_mode == V3_OFFLINE);
    Transport transport;
    if (data->ctx) {
        // A host may roll from before the timeline's start (Ardour's export
        // from -768): until 0 the playhead counts as waiting there.
        transport.known = true;
        transport.frame = std::max<int64_t>(data->ctx->project_time_in_samples, 0);
        transport.rolling = (data->ctx->state & V3_PROCESS_CTX_PLAYING) != 0 &&
                            data->ctx->project_time_in_samples >= 0;
    }
    const size_t changes = TakeChanges(p, data->input_params);
    const auto frames = static_cast<uint32_t>(std::max(data->nframes, 0));
    if (frames > p.silence.size()) return V3_INVALID_ARG;

    const float *in[2] = {};
    float *out[2];
    const v3_audio_bus_buffers *inBus = data->num_input_buses > 0 ? &data->inputs[0] : nullptr;
    v3_audio_bus_buffers *outBus = data->num_output_buses > 0 ? &data->outputs[0] : nullptr;
    for (int c = 0; c < 2; ++c) {
        if (inBus && inBus->channel_buffers_32 && inBus->num_channels > 0)
            in[c] = inBus->channel_buffers_32[std::min(c, inBus->num_channels - 1)];
        out[c] = outBus && outBus->channel_buffers_32 && c < outBus->num_channels ? outBus->channel_buffers_32[c]
                                                                                  : p.discard.data();
    }
    if (outBus) outBus->channel_silence_bitset = 0;

    uint32_t at = 0;
    bool news = data->ctx != nullptr;
    auto runTo = [&](uint32_t to) {
        if (to <= at) return;
        float *o[2];
        for (int c = 0; c < 2; ++c) o[c] = out[c] == p.discard.data() ? out[c] : out[c] + at;
        p.core->Process(in[0] ? in[0] + at : nullptr, in[1] ? in[1] + at : nullptr, o[0], o[1], to - at,
                        news ? &transport : nullptr);
        news = false;
        at = to;
    };
    for (size_t i = 0; i < changes; ++i) {
        const Change &c = p.changes[i];
        runTo(std::clamp<uint32_t>(static_cast<uint32_t>(std::max(c.offset, 0)), at, frames));
        p.values->Set(c.id, p.Plain(c.id, c.value));
    }
    runTo(frames);
    if (p.windowsOpen.load(std::memory_order_relaxed)) p.output->Write(out[0], out[1], frames);
    return V3_OK;
}

// The operator's tail for its settings (plugins/core/tail.h), or the monitor's.
uint32_t V3_API TailSamples(void *self) {
    const Plugin &p = Of<A>(self);
    if (p.monitor) return p.monitor->Tail();
    if (p.listed->monitor >= 0) return 0;
    const uint64_t tail = PluginTailFrames(*p.about, p.values->All(), p.rate, p.core ? p.core->Latency() : 0);
    return tail >= InfiniteTail ? InfiniteTail : static_cast<uint32_t>(tail);
}

const v3_audio_processor_cpp ProcessorVtable = {
    Unknown<A>(),
    {SetArrangements, GetArrangement, CanProcess, LatencySamples, SetupProcessing, SetProcessing, Process,
     TailSamples},
};

// ---- IProcessContextRequirements ------------------------------------------------------

using R = v3_process_context_requirements_cpp;
// Names the two things Process reads from the context: the position in samples and whether the
// transport is playing.
uint32_t V3_API Requirements(void *) { return V3_PROCESS_CTX_NEED_PROJECT_TIME | V3_PROCESS_CTX_NEED_TRANSPORT_STATE; }
const v3_process_context_requirements_cpp RequirementsVtable = {Unknown<R>(), {Requirements}};

// ---- IEditController -----------------------------------------------------------------

using E = v3_edit_controller_cpp;

// Reads into the same values as the component's SetState, as both interfaces share one object; a
// host that calls both just loads the same text twice.
v3_result V3_API SetComponentState(void *self, v3_bstream **stream) { return ReadState(Of<E>(self), stream); }
v3_result V3_API ControllerSetState(void *, v3_bstream **) { return V3_OK; }  // nothing of its own
v3_result V3_API ControllerGetState(void *, v3_bstream **) { return V3_OK; }
int32_t V3_API ParamCount(void *self) { return static_cast<int32_t>(Of<E>(self).Count()); }

v3_result V3_API ParamInfo(void *self, int32_t index, v3_param_info *info) {
    const Plugin &p = Of<E>(self);
    if (index < 0 || static_cast<size_t>(index) >= p.Count()) return V3_INVALID_ARG;
    const ControlDescription &c = p.about->controls[index];
    std::memset(info, 0, sizeof *info);
    // The id is the index, which lets the other calls use it directly on the controls and values.
    info->param_id = static_cast<v3_param_id>(index);
    ToUtf16(c.label, info->title, 128);
    ToUtf16(c.label, info->short_title, 128);
    // The value of a choice is shown as the entry's text, so a unit would make no sense after it.
    ToUtf16(c.kind == ControlKind::Choice ? "" : c.unit, info->units, 128);
    // The number of steps is one less than that of values: a range of 0 to 3 has 3. Zero stands
    // for a continuous parameter.
    info->step_count = c.integer ? static_cast<int32_t>(c.maximum - c.minimum) : 0;
    info->default_normalised_value = p.Normalised(index, c.defaultValue);
    info->unit_id = 0;
    info->flags = V3_PARAM_CAN_AUTOMATE | (c.kind == ControlKind::Choice ? V3_PARAM_IS_LIST : 0);
    return V3_OK;
}

v3_result V3_API StringForValue(void *self, v3_param_id id, double normalised, v3_str_128 output) {
    const Plugin &p = Of<E>(self);
    if (id >= p.Count()) return V3_INVALID_ARG;
    // Goes through Plain, so an integer control shows the rounded value that would be applied.
    ToUtf16(ValueText(p.about->controls[id], p.Plain(id, normalised)), output, 128);
    return V3_OK;
}

v3_result V3_API ValueForString(void *self, v3_param_id id, int16_t *input, double *output) {
    const Plugin &p = Of<E>(self);
    if (id >= p.Count() || !input) return V3_INVALID_ARG;
    // Gives no value for text it cannot use, which is reported to the host and leaves output as it
    // was.
    const auto value = ValueOfText(p.about->controls[id], ToUtf8(input, 128));
    if (!value) return V3_INVALID_ARG;
    *output = p.Normalised(id, *value);
    return V3_OK;
}

// No error can be returned from here, so an unknown id gives 0; the next two functions do the
// same.
double V3_API ToPlain(void *self, v3_param_id id, double normalised) {
    const Plugin &p = Of<E>(self);
    return id < p.Count() ? p.Plain(id, normalised) : 0;
}

double V3_API ToNormalised(void *self, v3_param_id id, double plain) {
    const Plugin &p = Of<E>(self);
    return id < p.Count() ? p.Normalised(id, plain) : 0;
}

double V3_API GetNormalised(void *self, v3_param_id id) {
    const Plugin &p = Of<E>(self);
    return id < p.Count() ? p.Normalised(id, p.values->Get(id)) : 0;
}

v3_result V3_API SetNormalised(void *self, v3_param_id id, double normalised) {
    Plugin &p = Of<E>(self);
    if (id >= p.Count()) return V3_INVALID_ARG;
    p.values->Set(id, p.Plain(id, normalised));
    return V3_OK;
}

v3_result V3_API SetHandler(void *self, v3_component_handler **handler) {
    Plugin &p = Of<E>(self);
    if (handler) v3_cpp_obj_ref(handler);
    if (p.handler) v3_cpp_obj_unref(p.handler);
    p.handler = handler;
    return V3_OK;
}

// The window's edits, to the host's handler with normalised values.
void EditBegin(void *context, size_t control) {
    Plugin &p = *static_cast<Plugin *>(context);
    if (p.handler) v3_cpp_obj(p.handler)->begin_edit(p.handler, static_cast<v3_param_id>(control));
}
void EditPerform(void *context, size_t control, double value) {
    Plugin &p = *static_cast<Plugin *>(context);
    const auto id = static_cast<v3_param_id>(control);
    if (p.handler) v3_cpp_obj(p.handler)->perform_edit(p.handler, id, p.Normalised(id, value));
}
void EditEnd(void *context, size_t control) {
    Plugin &p = *static_cast<Plugin *>(context);
    if (p.handler) v3_cpp_obj(p.handler)->end_edit(p.handler, static_cast<v3_param_id>(control));
}

v3_plugin_view **V3_API CreateView(void *self, const char *name) {
    Plugin &p = Of<E>(self);
    if (!name || std::strcmp(name, "editor")) return nullptr;
    ViewSource source;
    if (p.listed->monitor >= 0)
        source.content.meters = &quadfx::ui::MonitorView(static_cast<MonitorKind>(p.listed->monitor));
    else if (p.listed->encoder >= 0)
        source.content.meters = &quadfx::ui::EncoderView(static_cast<EncoderKind>(p.listed->encoder));
    else source.content.op = p.listed->plugin.op;
    source.content.windowsOpen = &p.windowsOpen;
    source.values = p.values.get();
    source.context = &p;
    source.live = [](void *c) {
        const Plugin &q = *static_cast<Plugin *>(c);
        quadfx::ui::LiveSide live;
        live.core = q.core.get();
        live.output = q.output.get();
        live.rate = q.rate;
        if (q.monitor) live.meter = &q.monitor->Meter(), live.steering = &q.monitor->Direction();
        if (q.encoder) live.meter = &q.encoder->Meter(), live.probe = &q.encoder->Probe();
        return live;
    };
    source.edits = {&p, EditBegin, EditPerform, EditEnd};
    source.retain = [](void *c) { static_cast<Plugin *>(c)->refs.fetch_add(1); };
    source.release = [](void *c) { Unref(*static_cast<Plugin *>(c)); };
    return CreatePlugView(source);
}

const v3_edit_controller_cpp ControllerVtable = {
    Unknown<E>(),
    {Initialize, Terminate<E>},
    {SetComponentState, ControllerSetState, ControllerGetState, ParamCount, ParamInfo, StringForValue,
     ValueForString, ToPlain, ToNormalised, GetNormalised, SetNormalised, SetHandler, CreateView},
};

Plugin *NewPlugin(const Listed &listed) {
    auto *p = new Plugin;
    p->component = {&ComponentVtable, p};
    p->processor = {&ProcessorVtable, p};
    p->controller = {&ControllerVtable, p};
    p->requirements = {&RequirementsVtable, p};
    p->listed = &listed;
    p->about = &listed.plugin.about;
    p->values = std::make_unique<ControlStore>(*p->about);
    return p;
}

// ---- the factory ---------------------------------------------------------------------

struct Factory {
    // First and only member, so that the factory's address can serve as the interface pointer.
    const v3_plugin_factory_cpp *vtable;
};

// No reference is counted, since the factory is a static object that is not deleted.
v3_result V3_API FactoryQuery(void *self, const v3_tuid iid, void **obj) {
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_factory_iid) ||
        v3_tuid_match(iid, v3_plugin_factory_2_iid) || v3_tuid_match(iid, v3_plugin_factory_3_iid)) {
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}
uint32_t V3_API FactoryRef(void *) { return 1; }  // static: lives as long as the module

v3_result V3_API FactoryInfo(void *, v3_factory_info *info) {
    std::memset(info, 0, sizeof *info);
    Copy(info->vendor, "quadfx");
    info->flags = 0x10;  // unicode
    return V3_OK;
}

// Asking for the count loads the bundle if nothing has done so before.
int32_t V3_API ClassCount(void *) { return static_cast<int32_t>(Bundle().size()); }

const Listed *ListedAt(int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < Bundle().size() ? Bundle()[index].get() : nullptr;
}

// What the three forms of class information share: the class's listing
// with its id, cardinality and category filled in; null past the last.
template <typename Info>
const Listed *ClassCommon(int32_t index, Info *info) {
    // Clearing the whole structure first means that a field the caller does not fill reads as
    // empty.
    const Listed *l = ListedAt(index);
    if (!l) return nullptr;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->class_id, l->classId, sizeof info->class_id);
    info->cardinality = 0x7FFFFFFF;
    Copy(info->category, "Audio Module Class");
    return l;
}

// By kind; VST3 lists no mixing category, its tools take the mixers.
const char *SubCategories(const Listed &l) {
    if (l.encoder >= 0) return "Fx|Spatial|Surround";
    if (l.monitor >= 0) return OutputChannels(l) == 4 ? "Fx|Analyzer|Surround" : "Fx|Analyzer|Stereo";
    switch (l.plugin.about.kind) {
        case PluginKind::Reverb: return "Fx|Reverb|Stereo";
        case PluginKind::Delay: return "Fx|Delay|Stereo";
        case PluginKind::Mixer: return "Fx|Tools|Stereo";
        case PluginKind::Spatial: break;
    }
    return "Fx|Spatial|Stereo";
}

v3_result V3_API ClassInfo(void *, int32_t index, v3_class_info *info) {
    const Listed *l = ClassCommon(index, info);
    if (!l) return V3_INVALID_ARG;
    Copy(info->name, l->title);
    return V3_OK;
}

v3_result V3_API ClassInfo2(void *, int32_t index, v3_class_info_2 *info) {
    const Listed *l = ClassCommon(index, info);
    if (!l) return V3_INVALID_ARG;
    Copy(info->name, l->title);
    Copy(info->sub_categories, SubCategories(*l));
    Copy(info->vendor, "quadfx");
    Copy(info->version, l->plugin.about.version);
    Copy(info->sdk_version, "VST 3.7");
    return V3_OK;
}

v3_result V3_API ClassInfo3(void *, int32_t index, v3_class_info_3 *info) {
    const Listed *l = ClassCommon(index, info);
    if (!l) return V3_INVALID_ARG;
    ToUtf16(l->title, info->name, 64);
    Copy(info->sub_categories, SubCategories(*l));
    ToUtf16("quadfx", info->vendor, 64);
    ToUtf16(l->plugin.about.version, info->version, 64);
    ToUtf16("VST 3.7", info->sdk_version, 64);
    return V3_OK;
}

v3_result V3_API CreateInstance(void *, const v3_tuid classId, const v3_tuid iid, void **instance) {
    *instance = nullptr;
    // An id that matches no class leaves the instance null and reports no interface.
    for (const auto &l : Bundle()) {
        if (!v3_tuid_match(classId, l->classId)) continue;
        Plugin *p = NewPlugin(*l);
        const v3_result r = QueryPlugin(*p, iid, instance);
        // After a successful query the count goes from 2 to 1, and the host holds that one. After
        // a failed query it goes from 1 to 0 and the object is deleted here.
        Unref(*p);  // the query holds it, or nothing does
        return r;
    }
    return V3_NO_INTERFACE;
}

v3_result V3_API SetHostContext(void *, v3_funknown **) { return V3_OK; }

// FactoryRef appears twice because it serves as both the add and the release call.
const v3_plugin_factory_cpp FactoryVtable = {
    {FactoryQuery, FactoryRef, FactoryRef},
    {FactoryInfo, ClassCount, ClassInfo, CreateInstance},
    {ClassInfo2},
    {ClassInfo3, SetHostContext},
};
Factory TheFactory{&FactoryVtable};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) bool ModuleEntry(void *) {
    quadfx::ui::KeepWindowLibrariesLoaded();
    return true;
}
__attribute__((visibility("default"))) bool ModuleExit() { return true; }
__attribute__((visibility("default"))) void *GetPluginFactory() { return &TheFactory; }
}
