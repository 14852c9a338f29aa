// The in-process LV2 test host. Everything it does inside RunAudio (its
// schedule_work, its atom buffer) works on memory it set up beforehand.
#include "tests/plugins/lv2/lv2_test_host.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstring>
#include <map>

#include "plugins/core/core.h"
#include "plugins/lv2/lv2_window_link.h"

namespace qtest::lv2 {

// Drives one LV2 plug-in in-process: the constructor loads the library, builds the feature list,
// instantiates the plug-in and connects its ports to fields of one shared State. The setters write
// to that State, and the plug-in meets the new values in the next RunAudio. Background work goes
// in a loop: run() schedules a job into one queue, RunWorker carries it out and queues the
// answers, and the next RunAudio hands those back before it runs again. The queues have no
// locking, so RunAudio and RunWorker may sit on different threads but must take turns.
std::string BundleDir() { return QUADFX_LV2_BUNDLE_DIR; }

namespace {

// Ports 0 to 3 are audio, 4 the atom input, 5 the latency; the controls start here. With 3
// controls they take 6 to 8, freewheel 9, the sums 10 to 14 and the playhead 15.
constexpr uint32_t FirstControl = 6;
constexpr size_t QueueSlots = 256;
constexpr size_t SlotBytes = 512;

// A fixed ring of messages: pushing copies, never allocates.
struct Queue {
    std::array<std::array<uint8_t, SlotBytes>, QueueSlots> slots{};
    std::array<uint32_t, QueueSlots> sizes{};
    size_t head = 0, count = 0;
    // Refuses a message over SlotBytes or a full ring and leaves the queue as it was. The write
    // position wraps: head 250 with 10 waiting gives 260 % 256, slot 4.
    bool Push(uint32_t size, const void *data) {
        if (size > SlotBytes || count == QueueSlots) return false;
        const size_t at = (head + count) % QueueSlots;
        std::memcpy(slots[at].data(), data, size);
        sizes[at] = size;
        ++count;
        return true;
    }
    // Hands out a pointer into the slot, not a copy. The freed slot is the last one later pushes
    // reach, so the bytes stay intact until 256 more messages have been pushed without another
    // Pop.
    bool Pop(uint32_t &size, const uint8_t *&data) {
        if (count == 0) return false;
        size = sizes[head];
        data = slots[head].data();
        head = (head + 1) % QueueSlots;
        --count;
        return true;
    }
};

int LogPrintf(LV2_Log_Handle h, LV2_URID type, const char *format, ...);

}  // namespace

// The plug-in holds pointers into this object (callback handles, options, connected ports), so it
// must keep its address until cleanup() has returned.
struct TestHost::State {
    std::string error;
    void *library = nullptr;
    const LV2_Descriptor *descriptor = nullptr;
    LV2_Handle handle = nullptr;
    const LV2_Worker_Interface *worker = nullptr;

    std::map<std::string, LV2_URID> uris;
    std::vector<std::string> names;
    LV2_URID_Map map{};
    LV2_Log_Log log{};
    LV2_Worker_Schedule schedule{};
    int32_t maxBlock = 0;
    // The second element stays zeroed and ends the array for the plug-in.
    LV2_Options_Option options[2]{};
    LV2_Feature mapFeature{}, logFeature{}, workFeature{}, optionsFeature{}, boundedFeature{};
    std::vector<const LV2_Feature *> features;
    void *unreadable = MAP_FAILED;  // the page an unfilled feature points at
    LV2_Feature unfilled{};

    std::vector<std::string> symbols;  // of the controls
    // The control ports point at these elements, so the vector must not grow once they are
    // connected.
    std::vector<float> controls;
    float latency = 0;
    float freewheel = 0;
    std::array<float, 5> sums{};  // the measured sums' output ports
    float playhead = 0;           // the playhead output port
    bool active = false, unload = false;
    std::vector<std::string> logLines;

    // The atom input: one sequence, rewritten each cycle.
    alignas(8) uint8_t atoms[4096]{};
    LV2_Atom_Forge forge{};
    bool positionPending = false;
    int64_t positionFrame = 0;
    bool positionRolling = false;
    LV2_URID timePosition = 0, timeFrame = 0, timeSpeed = 0;
    bool watchingPending = false;
    LV2_URID watching = 0;
    std::vector<uint8_t> atomPending;  // SendAtom's, empty when none

    Queue jobs, answers;

    // Numbers URIs from 1 in order of first request and returns the same number on a repeat. 0 is
    // left out because LV2 reserves it for a failed mapping.
    LV2_URID Map(const char *uri) {
        auto [it, fresh] = uris.emplace(uri, static_cast<LV2_URID>(uris.size() + 1));
        if (fresh) names.push_back(uri);
        return it->second;
    }

    // Starts the sequence afresh, so last cycle's events are not seen twice; with nothing pending
    // the plug-in gets an empty one. Each pending event is written at frame 0 and then cleared, in
    // the order position, watching, raw atom.
    void WriteAtoms() {
        lv2_atom_forge_set_buffer(&forge, atoms, sizeof atoms);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        if (positionPending) {
            lv2_atom_forge_frame_time(&forge, 0);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object(&forge, &object, 0, timePosition);
            lv2_atom_forge_key(&forge, timeFrame);
            lv2_atom_forge_long(&forge, positionFrame);
            lv2_atom_forge_key(&forge, timeSpeed);
            lv2_atom_forge_float(&forge, positionRolling ? 1.0f : 0.0f);
            lv2_atom_forge_pop(&forge, &object);
            positionPending = false;
        }
        if (watchingPending) {
            lv2_atom_forge_frame_time(&forge, 0);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object(&forge, &object, 0, watching);
            lv2_atom_forge_pop(&forge, &object);
            watchingPending = false;
        }
        // Fewer than 8 bytes hold no complete atom header to read a size from, so such input is
        // dropped by the clear below.
        if (atomPending.size() >= sizeof(LV2_Atom)) {
            lv2_atom_forge_frame_time(&forge, 0);
            // Header plus the body size it claims. For 24 bytes whose header says 8, declared is
            // 16: those 16 go through the forge and the other 8 are the tail.
            const uint32_t declared = sizeof(LV2_Atom) + reinterpret_cast<const LV2_Atom *>(atomPending.data())->size;
            const uint32_t at = forge.offset;
            // The forge adds what it writes to the size of the open sequence. The minimum keeps it
            // from reading past the vector when the header claims more than was sent.
            lv2_atom_forge_write(&forge, atomPending.data(), std::min<uint32_t>(declared, atomPending.size()));
            // The tail is copied behind the forge's back, so the sequence's size does not count
            // it. If this is the only event, the atom starts at 24 (16 bytes of sequence head, 8
            // of time stamp) and the 8-byte tail lands at 40. A tail that would overrun the buffer
            // is left out.
            if (atomPending.size() > declared && at + atomPending.size() <= sizeof atoms)
                std::memcpy(atoms + at + declared, atomPending.data() + declared, atomPending.size() - declared);
        }
        atomPending.clear();
        lv2_atom_forge_pop(&forge, &sequence);
    }
};

namespace {
int LogPrintf(LV2_Log_Handle h, LV2_URID type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = static_cast<TestHost::State *>(h)->log.vprintf(h, type, format, args);
    va_end(args);
    return n;
}
}  // namespace

// Any failure returns early with the error set and the handle still null, which is what Ok()
// tests. The destructor still runs on such a half-built host and copes with the parts that are
// absent.
TestHost::TestHost(const std::string &name, const HostSetup &setup) : s_(std::make_unique<State>()) {
    State &s = *s_;
    const std::string bundle = BundleDir() + "/";
    // RTLD_NOW resolves the symbols here, so an unresolved one fails the load instead of surfacing
    // in run().
    s.library = dlopen((bundle + "quadfx_lv2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!s.library) {
        s.error = dlerror();
        return;
    }
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(s.library, "lv2_descriptor"));
    const std::string uri = "urn:quadfx:" + name;
    // The entry function returns null past its last plug-in, which ends the loop. A library
    // without that function skips it and ends in the same error below.
    for (uint32_t i = 0; entry && entry(i); ++i)
        if (uri == entry(i)->URI) s.descriptor = entry(i);
    if (!s.descriptor) {
        s.error = "no plug-in " + uri;
        return;
    }
    // Every URI the plug-in or the forge may ask for is mapped now, so that
    // mapping never allocates later.
    for (const char *u : {LV2_ATOM__Blank, LV2_ATOM__Object, LV2_ATOM__Long, LV2_ATOM__Float,
                          LV2_ATOM__Double, LV2_ATOM__Int, LV2_ATOM__Sequence, LV2_ATOM__Chunk,
                          LV2_ATOM__Bool, LV2_ATOM__String, LV2_ATOM__Path, LV2_ATOM__Literal,
                          LV2_ATOM__Property, LV2_ATOM__Tuple, LV2_ATOM__URI, LV2_ATOM__URID,
                          LV2_ATOM__Vector, LV2_TIME__Position, LV2_TIME__frame, LV2_TIME__speed,
                          LV2_BUF_SIZE__maxBlockLength, LV2_LOG__Error, LV2_LOG__Note, LV2_LOG__Trace,
                          LV2_LOG__Warning})
        s.Map(u);
    s.timePosition = s.Map(LV2_TIME__Position);
    s.timeFrame = s.Map(LV2_TIME__frame);
    s.timeSpeed = s.Map(LV2_TIME__speed);
    s.watching = s.Map(quadfx::lv2::WatchingUri);
    s.map = LV2_URID_Map{&s, [](LV2_URID_Map_Handle h, const char *u) {
                             return static_cast<State *>(h)->Map(u);
                         }};
    // Looks up the atom types through the map feature, so that must be filled in first.
    lv2_atom_forge_init(&s.forge, &s.map);
    s.log.handle = &s;
    s.log.printf = LogPrintf;
    // Text past 1023 characters is cut, though the returned count is that of the full text.
    // Trailing newlines go, so that each call makes one entry.
    s.log.vprintf = [](LV2_Log_Handle h, LV2_URID, const char *format, va_list args) {
        char line[1024];
        const int n = std::vsnprintf(line, sizeof line, format, args);
        std::string text = line;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        static_cast<State *>(h)->logLines.push_back(text);
        return n;
    };
    s.schedule.handle = &s;
    // Only copies the job into the queue; nothing is worked on until RunWorker. The plug-in is
    // told when there is no space.
    s.schedule.schedule_work = [](LV2_Worker_Schedule_Handle h, uint32_t size, const void *data) {
        return static_cast<State *>(h)->jobs.Push(size, data) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
    };
    s.maxBlock = static_cast<int32_t>(setup.maxBlock);
    s.options[0] = LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, s.Map(LV2_BUF_SIZE__maxBlockLength),
                                      sizeof(int32_t), s.Map(LV2_ATOM__Int), &s.maxBlock};
    s.mapFeature = {LV2_URID__map, &s.map};
    s.logFeature = {LV2_LOG__log, &s.log};
    s.workFeature = {LV2_WORKER__schedule, &s.schedule};
    s.optionsFeature = {LV2_OPTIONS__options, s.options};
    s.boundedFeature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    s.features = {&s.mapFeature, &s.logFeature, &s.optionsFeature, &s.boundedFeature};
    if (setup.worker) s.features.push_back(&s.workFeature);
    if (setup.unfilledFeature) {
        // As a host that never fills a feature in: its URI leads nowhere.
        s.unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        s.unfilled = {static_cast<const char *>(s.unreadable), s.unreadable};
        s.features.push_back(&s.unfilled);
    }
    // LV2 ends the feature list with a null pointer, so every push has to come before this one.
    s.features.push_back(nullptr);

    std::string why;
    const quadfx::Operator *op = quadfx::plugin::SharedOperator(bundle + "operators/" + name + ".so", &why);
    if (!op) {
        s.error = why;
        return;
    }
    // Symbols and values share an index, and that index is also the port's offset from
    // FirstControl. Both vectors are filled completely before any element's address is connected.
    for (const auto &c : quadfx::plugin::DescribePlugin(*op).controls) {
        s.symbols.push_back(c.symbol);
        s.controls.push_back(c.defaultValue);
    }
    s.handle = s.descriptor->instantiate(s.descriptor, setup.rate, bundle.c_str(), s.features.data());
    if (!s.handle) {
        s.error = "instantiate failed";
        for (const auto &l : s.logLines) s.error += ": " + l;
        return;
    }
    // Stays null for a plug-in without the worker interface; the loops in RunAudio and RunWorker
    // then do nothing.
    if (s.descriptor->extension_data)
        s.worker = static_cast<const LV2_Worker_Interface *>(s.descriptor->extension_data(LV2_WORKER__interface));
    s.descriptor->connect_port(s.handle, 4, s.atoms);
    s.descriptor->connect_port(s.handle, 5, &s.latency);
    for (size_t i = 0; i < s.controls.size(); ++i)
        s.descriptor->connect_port(s.handle, FirstControl + static_cast<uint32_t>(i), &s.controls[i]);
    s.descriptor->connect_port(s.handle, FirstControl + static_cast<uint32_t>(s.controls.size()), &s.freewheel);
    for (size_t j = 0; j < s.sums.size(); ++j)
        s.descriptor->connect_port(s.handle, FirstControl + static_cast<uint32_t>(s.controls.size() + 1 + j),
                                   &s.sums[j]);
    s.descriptor->connect_port(s.handle, FirstControl + static_cast<uint32_t>(s.controls.size() + 1 + s.sums.size()),
                               &s.playhead);
    s.unload = setup.unload;
    if (setup.activate) Activate();
}

void TestHost::Activate() {
    if (s_->handle && s_->descriptor->activate) s_->descriptor->activate(s_->handle);
    s_->active = true;
}

// Answers produced here stay queued until the next RunAudio, so after a new Activate() they are
// still delivered.
void TestHost::Deactivate() {
    RunWorker();  // what is on its way is done before
    if (s_->handle && s_->descriptor->deactivate) s_->descriptor->deactivate(s_->handle);
    s_->active = false;
}

void TestHost::SetFreewheel(bool on) { s_->freewheel = on ? 1.0f : 0.0f; }

// The order matters: cleanup() is code in the library and may still use the State and the
// features, so the page is unmapped and the library closed only after it.
TestHost::~TestHost() {
    State &s = *s_;
    if (s.handle) {
        if (s.active) Deactivate();
        s.descriptor->cleanup(s.handle);
    }
    if (s.unreadable != MAP_FAILED) munmap(s.unreadable, 4096);
    // Unless asked, the library stays loaded, as many hosts keep it.
    if (s.unload && s.library) dlclose(s.library);
}

bool TestHost::Ok() const { return s_->handle != nullptr; }
std::string TestHost::Error() const { return s_->error; }

int TestHost::Control(const std::string &symbol) const {
    const auto it = std::find(s_->symbols.begin(), s_->symbols.end(), symbol);
    return it == s_->symbols.end() ? -1 : static_cast<int>(it - s_->symbols.begin());
}

// An index out of range is ignored, so an unknown symbol, which Control turns into -1, changes
// nothing.
void TestHost::SetControl(int control, float value) {
    if (control >= 0 && static_cast<size_t>(control) < s_->controls.size()) s_->controls[control] = value;
}

void TestHost::SetControl(const std::string &symbol, float value) { SetControl(Control(symbol), value); }

// Held until the next cycle writes it; a second call before then replaces the first.
void TestHost::SendPosition(int64_t frame, bool rolling) {
    s_->positionPending = true;
    s_->positionFrame = frame;
    s_->positionRolling = rolling;
}

void TestHost::SendWatching() { s_->watchingPending = true; }
void TestHost::SendAtom(const std::vector<uint8_t> &bytes) { s_->atomPending = bytes; }

void *TestHost::Instance() const { return s_->handle; }
const void *TestHost::UridMapFeature() const { return &s_->mapFeature; }
const void *(*TestHost::ExtensionDataFunction() const)(const char *) {
    return s_->descriptor ? s_->descriptor->extension_data : nullptr;
}

const void *TestHost::ExtensionData(const char *uri) const {
    return s_->descriptor && s_->descriptor->extension_data ? s_->descriptor->extension_data(uri) : nullptr;
}

// Answers come first, so that run() already sees their effect. The audio ports are reconnected
// each cycle because the caller's buffers may move. Keep n within the maxBlock the plug-in was
// promised at instantiation.
void TestHost::RunAudio(const float *inLeft, const float *inRight, float *outLeft, float *outRight,
                        uint32_t n) {
    State &s = *s_;
    uint32_t size;
    const uint8_t *data;
    while (s.worker && s.answers.Pop(size, data)) s.worker->work_response(s.handle, size, data);
    s.WriteAtoms();
    s.descriptor->connect_port(s.handle, 0, const_cast<float *>(inLeft));
    s.descriptor->connect_port(s.handle, 1, const_cast<float *>(inRight));
    s.descriptor->connect_port(s.handle, 2, outLeft);
    s.descriptor->connect_port(s.handle, 3, outRight);
    s.descriptor->run(s.handle, n);
}

// Works off jobs in the order they were scheduled. The State is passed as the respond handle, so
// answers land in its queue and wait there for the next RunAudio.
void TestHost::RunWorker() {
    State &s = *s_;
    uint32_t size;
    const uint8_t *data;
    while (s.worker && s.jobs.Pop(size, data)) {
        s.worker->work(
            s.handle,
            [](LV2_Worker_Respond_Handle h, uint32_t n, const void *d) {
                return static_cast<State *>(h)->answers.Push(n, d) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
            },
            &s, size, data);
    }
}

// A job scheduled by run() in one cycle is done at that cycle's end, and its answer arrives at the
// start of the next.
void TestHost::Cycle(const float *inLeft, const float *inRight, float *outLeft, float *outRight,
                     uint32_t n) {
    RunAudio(inLeft, inRight, outLeft, outRight, n);
    RunWorker();
}

// The last cycle takes the remainder: 100 frames in blocks of 37 run as 37, 37 and 26. The block
// must not be 0, or the loop never advances, and right must be at least as long as left. The
// outputs are zeroed first, so they cannot be the input vectors.
void TestHost::Process(const std::vector<float> &left, const std::vector<float> &right,
                       std::vector<float> &outLeft, std::vector<float> &outRight, uint32_t block) {
    outLeft.assign(left.size(), 0.0f);
    outRight.assign(right.size(), 0.0f);
    for (size_t at = 0; at < left.size(); at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, left.size() - at));
        Cycle(left.data() + at, right.data() + at, outLeft.data() + at, outRight.data() + at, n);
    }
}

std::array<float, 5> TestHost::MeasuredSums() const { return s_->sums; }
float TestHost::Playhead() const { return s_->playhead; }

float TestHost::Latency() const { return s_->latency; }
const std::vector<std::string> &TestHost::Log() const { return s_->logLines; }

}  // namespace qtest::lv2
