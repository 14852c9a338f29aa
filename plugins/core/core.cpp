// The plug-in core's running side: instances prepared by the worker,
// swapped in at a frame boundary and crossfaded, fed 16-bit samples at the
// deliverable's rate.
#include "plugins/core/core.h"

#include <soxr.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace quadfx::plugin {

// An instance made ready off the audio thread. A null instance is one the
// deliverable refused to start: it stands in as silence.
struct Prepared {
    std::unique_ptr<Instance> instance;
    uint32_t generation = 0;
    int32_t values[GadgetSlots] = {};
    uint64_t spanFrames = 0;   // its span
    uint64_t join = 0;         // the stream frame it takes first
    uint64_t position = 0;     // its position in the span at join, then onwards
    bool atRoll = false;       // waits for the transport to roll
    bool cut = false;          // takes over at once, the old output fading on top
    bool dead = false;         // failed on a block: silent from then on
};

namespace {

constexpr uint32_t WarmFrames = 512;         // a new instance runs unheard first (fills the shifter)
constexpr double CrossfadeSeconds = 0.005;   // then the outputs cross over this long
constexpr uint64_t StillSpanFrames = 1ull << 31;  // the span of an operator that does not move

// The rates a deliverable can run at: the host's, or the host's divided by
// the smallest power of two that brings it to 65535 Hz or below.
uint32_t DivisorFor(double hostRate) {
    uint32_t divisor = 1;
    while (hostRate / divisor > 65535.0) divisor *= 2;
    return divisor;
}

// A ring of interleaved stereo frames; sized once.
struct FrameRing {
    std::vector<float> data;
    size_t capacity = 0, readAt = 0, count = 0;

    void Reset(size_t frames) {
        capacity = frames;
        data.assign(2 * frames, 0.0f);
        readAt = count = 0;
    }
    void Push(float left, float right) {
        if (count == capacity) return;  // cannot happen with the planned capacity
        const size_t at = (readAt + count) % capacity;
        data[2 * at] = left;
        data[2 * at + 1] = right;
        ++count;
    }
    void Pop(float &left, float &right) {
        if (count == 0) {
            left = right = 0;
            return;
        }
        left = data[2 * readAt];
        right = data[2 * readAt + 1];
        readAt = (readAt + 1) % capacity;
        --count;
    }
};

// The resampling pair for rates the deliverable cannot run at. The pair is
// always given the same number of frames (Chunk), whatever the host's block,
// so that its own buffers keep the size they settle at during set-up and it
// never allocates on the audio thread; two rings absorb the host's block
// sizes, and zeros at the start of the output ring make every block come
// out whole, late by Latency frames.
class Resampler {
public:
    ~Resampler() {
        if (down_) soxr_delete(down_);
        if (up_) soxr_delete(up_);
    }

    bool Create(double hostRate, uint32_t operatorRate, uint32_t divisor, uint32_t maxBlock, std::string *why) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        // 16-bit quality: what the deliverable keeps of the signal anyway.
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, 0);
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // no threads of its own
        // Small transforms: less output held back, so less latency.
        runtime.log2_min_dft_size = 8;
        runtime.log2_large_dft_size = 10;
        soxr_error_t error = nullptr;
        down_ = soxr_create(hostRate, operatorRate, 2, &error, &io, &quality, &runtime);
        if (!error) up_ = soxr_create(operatorRate, hostRate, 2, &error, &io, &quality, &runtime);
        if (error) {
            if (why) *why = std::string("the resampler cannot start: ") + error;
            return false;
        }
        chunk_ = 64 * divisor;
        opCap_ = chunk_ / divisor + 256;
        hostCap_ = chunk_ + 256 * divisor;
        chunkIn_.resize(2 * chunk_);
        opIn_.resize(2 * opCap_);
        opOut_.resize(2 * opCap_);
        hostOut_.resize(2 * hostCap_);
        in_.Reset(maxBlock + chunk_);
        out_.Reset(maxBlock + 2 * hostCap_ + 16);
        Calibrate(maxBlock);
        return true;
    }

    uint32_t Latency() const { return latency_; }
    size_t MaxOperatorFrames() const { return opCap_; }

    // n host frames in and out. stage turns the deliverable-rate frames
    // (interleaved) of each chunk into as many output frames, in place.
    template <typename Stage>
    void Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                 Stage &&stage) {
        for (uint32_t i = 0; i < n; ++i) in_.Push(inLeft[i], inRight[i]);
        while (in_.count >= chunk_) Chunk(stage);
        for (uint32_t i = 0; i < n; ++i) out_.Pop(outLeft[i], outRight[i]);
    }

private:
    template <typename Stage>
    void Chunk(Stage &&stage) {
        for (size_t i = 0; i < chunk_; ++i) in_.Pop(chunkIn_[2 * i], chunkIn_[2 * i + 1]);
        size_t used = 0, made = 0, back = 0;
        soxr_process(down_, chunkIn_.data(), chunk_, &used, opIn_.data(), opCap_, &made);
        stage(opIn_.data(), made);
        soxr_process(up_, opIn_.data(), made, nullptr, hostOut_.data(), hostCap_, &back);
        for (size_t i = 0; i < back; ++i) {
            if (watch_) (*watch_)(hostOut_.data() + 2 * i, produced_ + i);
            else out_.Push(hostOut_[2 * i], hostOut_[2 * i + 1]);
        }
        produced_ += back;
    }

    // Runs silence through in every block size a host may use, so that the
    // pair settles, and finds how far its output can fall behind its input;
    // then one impulse: where it comes out is the pair's delay.
    void Calibrate(uint32_t maxBlock) {
        std::vector<float> silence(maxBlock, 0.0f), scratch(maxBlock), impulse(maxBlock, 0.0f);
        impulse[0] = 1.0f;
        uint64_t consumed = 0, behind = 0, peakAt = 0;
        float peak = 0;
        bool afterImpulse = false;
        std::function<void(const float *, uint64_t)> watch = [&](const float *frame, uint64_t index) {
            if (afterImpulse && std::fabs(frame[0]) > peak) {
                peak = std::fabs(frame[0]);
                peakAt = index;
            }
        };
        watch_ = &watch;
        auto identity = [](float *, size_t) {};
        auto feed = [&](const float *x, uint32_t size) {
            Process(x, x, scratch.data(), scratch.data(), size, identity);
            consumed += size;
            behind = std::max(behind, consumed - produced_);
        };
        const uint64_t settle = std::max<uint64_t>(16384, 8ull * maxBlock);
        for (uint32_t size : {maxBlock, 1u, 37u, maxBlock})
            for (uint64_t fed = 0; fed < settle; fed += size) feed(silence.data(), size);
        const uint64_t impulseAt = consumed;
        afterImpulse = true;
        feed(impulse.data(), maxBlock);
        for (uint64_t fed = 0; fed < settle; fed += maxBlock) feed(silence.data(), maxBlock);
        watch_ = nullptr;
        // Host frame t comes out at ring frame t - zeros, which the pair made
        // from input frame (t - zeros) + inFlight - delay. The ring runs dry
        // only if more is in flight than now: the zeros cover the rest.
        const uint64_t inFlight = consumed - produced_;
        const uint64_t zeros = behind - inFlight + 16;
        const int64_t delay = static_cast<int64_t>(peakAt) - static_cast<int64_t>(impulseAt);
        latency_ = static_cast<uint32_t>(static_cast<int64_t>(zeros + inFlight) + delay);
        out_.Reset(zeros + maxBlock + 2 * hostCap_ + 16);
        out_.count = zeros;
    }

    soxr_t down_ = nullptr;   // host rate -> deliverable rate
    soxr_t up_ = nullptr;     // and back
    size_t chunk_ = 0;        // host frames the pair is given at a time
    size_t opCap_ = 0, hostCap_ = 0;
    std::vector<float> chunkIn_, opIn_, opOut_, hostOut_;  // interleaved
    FrameRing in_, out_;
    uint64_t produced_ = 0;   // host frames the pair has made
    uint32_t latency_ = 0;
    // Set-up only: each frame the pair makes, with its index, looked at and not kept.
    const std::function<void(const float *, uint64_t)> *watch_ = nullptr;
};

// The deliverables' results are defined with IEEE arithmetic in full: no
// flushing of subnormal numbers. Hosts often run their threads with
// flush-to-zero and denormals-are-zero, which would change the last bit of
// some samples; the floating-point state is the standard one while ours runs.
class StandardFloatingPoint {
public:
    StandardFloatingPoint() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80); }
    ~StandardFloatingPoint() { _mm_setcsr(saved_); }
    StandardFloatingPoint(const StandardFloatingPoint &) = delete;
    StandardFloatingPoint &operator=(const StandardFloatingPoint &) = delete;

private:
    unsigned saved_;
};

// Rounded half away from zero, as quadfx rounds deep input, and clamped.
int16_t ToSample(float x, uint64_t &clipped) {
    const float rounded = std::round(x * 32768.0f);  // exact: a power of two
    if (!(rounded == rounded)) return 0;              // NaN
    if (rounded > 32767.0f) {
        ++clipped;
        return 32767;
    }
    if (rounded < -32768.0f) {
        ++clipped;
        return -32768;
    }
    return static_cast<int16_t>(rounded);
}

constexpr float FromSample = 1.0f / 32768.0f;

}  // namespace

struct Core::Impl {
    Core *self = nullptr;  // the core this is the inside of
    const Operator *op = nullptr;
    PluginDescription about;
    WorkQueue work;
    LogSink log;
    uint32_t operatorRate = 0;
    uint32_t divisor = 1;
    uint32_t chunk = 0;           // frames per deliverable block
    std::atomic<uint32_t> largestBlock{1};  // the longest run the host has asked for, in frames
    uint32_t crossfadeFrames = 1;

    // The controls as the host set them.
    std::vector<float> controls;

    // Instances. active is heard; incoming waits for its join; fading is
    // the one being replaced while active takes over.
    Prepared *active = nullptr;
    Prepared *incoming = nullptr;
    Prepared *fading = nullptr;
    uint64_t fadeAt = 0;          // frames since the swap
    uint64_t warm = 0;            // frames of it during which active is unheard
    bool fadeCut = false;

    // Requests: at most one Prepare is out at a time.
    uint32_t generation = 0;
    bool outstanding = false;

    // The stream: the timeline in frames at the deliverable's rate (the
    // host's transport where it sends one, else frames since the start).
    // Frame f of it is position f mod span of the motion.
    uint64_t stream = 0;
    std::atomic<uint64_t> publishedStream{0};

    // Transport.
    bool wasRolling = false;
    int64_t expectedHostFrame = 0;  // where the next block starts if nothing jumps
    bool transportSeen = false;

    // Every instance the worker made and has not freed, so that none is lost
    // when the host ends the plug-in with answers still on their way. Only
    // the worker's side (and an offline host's run) takes the lock.
    std::mutex liveLock;
    std::unordered_set<Prepared *> live;

    void Free(Prepared *p) {
        {
            std::lock_guard<std::mutex> hold(liveLock);
            live.erase(p);
        }
        delete p;
    }

    // Counting for the log.
    uint64_t clipped = 0;
    uint64_t framesSinceReport = 0;

    // 16-bit blocks and float mixing.
    std::vector<StereoFrame> in16, outA, outB, silence;
    std::vector<float> opLeft, opRight;  // the deliverable's output at its rate, resampled path
    std::unique_ptr<Resampler> resampler;

    // ---- settings --------------------------------------------------------

    struct Settings {
        int32_t values[GadgetSlots] = {};
        uint64_t spanFrames = 0;
        bool operator==(const Settings &o) const {
            return spanFrames == o.spanFrames && std::equal(values, values + GadgetSlots, o.values);
        }
    };

    Settings Wanted() const {
        Settings s;
        for (size_t i = 0; i < about.controls.size(); ++i) {
            const ControlDescription &c = about.controls[i];
            float v = controls[i];
            if (!(v == v)) v = c.defaultValue;
            v = std::clamp(v, c.minimum, c.maximum);
            if (c.kind == ControlKind::Span) {
                s.spanFrames = static_cast<uint64_t>(std::llround(static_cast<double>(v) * operatorRate));
                s.spanFrames = std::clamp<uint64_t>(s.spanFrames, 1, 0xFFFFFFFFull);
            } else {
                s.values[c.gadget] = static_cast<int32_t>(std::lrint(v));
            }
        }
        if (!about.moving) s.spanFrames = StillSpanFrames;
        return s;
    }

    static Settings Of(const Prepared *p) {
        Settings s;
        std::copy(p->values, p->values + GadgetSlots, s.values);
        s.spanFrames = p->spanFrames;
        return s;
    }

    // ---- the worker's side ---------------------------------------------------

    // Starts an instance for the message and brings it to its position.
    Prepared *Prepare(const WorkMessage &m) {
        const StandardFloatingPoint standard;
        auto *p = new Prepared;
        {
            std::lock_guard<std::mutex> hold(liveLock);
            live.insert(p);
        }
        p->generation = m.generation;
        std::copy(m.values, m.values + GadgetSlots, p->values);
        p->spanFrames = m.spanFrames;
        p->atRoll = m.atRoll;
        p->cut = m.cut;
        if (m.exactJoin) {
            p->join = m.join;
            p->position = m.position;
        } else {
            // Far enough ahead that the audio thread has not passed it when
            // the answer arrives; the position the span has there.
            // Two of the host's blocks: the answer comes back within one.
            const uint64_t lead = 2ull * largestBlock.load(std::memory_order_relaxed) / divisor + 64;
            p->join = std::max(m.join, publishedStream.load(std::memory_order_acquire) + lead);
            p->position = p->join % m.spanFrames;
        }
        GadgetValues values(m.values, m.values + op->gadgets.size());
        const auto timing = ChooseSpan(m.spanFrames, operatorRate);
        std::string why;
        if (!timing) {
            why = "no span length gives " + std::to_string(m.spanFrames) + " samples";
        } else {
            InstanceSetup setup;
            setup.sampleRate = operatorRate;
            setup.timing = *timing;
            setup.maxBlockFrames = chunk;
            setup.values = &values;
            p->instance = Instance::Start(*op, setup, &why);
        }
        if (!p->instance) {
            Error((about.name + " stays silent: " + why).c_str());
            return p;
        }
        // Silence up to the position: the deliverable counts its position
        // only by the frames it is fed.
        std::vector<StereoFrame> silence(chunk);
        for (uint64_t done = 0; done < p->position;) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk, p->position - done));
            if (!p->instance->Process(silence.data(), silence.data(), n)) {
                Error((about.name + " stays silent: " + p->instance->Failure()).c_str());
                p->dead = true;
                break;
            }
            done += n;
        }
        return p;
    }

    void Error(const char *line) const {
        if (log.error) log.error(log.context, line);
    }
    void Note(const char *line) const {
        if (log.note) log.note(log.context, line);
    }

    // ---- the audio thread's side ---------------------------------------------

    void Send(const WorkMessage &m, Core &core) {
        if (work.schedule) {
            if (!work.schedule(work.context, m) && m.kind == WorkMessage::Prepare) outstanding = false;
            return;
        }
        // No worker: an offline host; do it here.
        core.Work(m, [](void *c, const WorkMessage &r) { static_cast<Core *>(c)->TakeResponse(r); }, &core);
    }

    void Retire(Prepared *p, Core &core) {
        if (!p) return;
        WorkMessage m;
        m.kind = WorkMessage::Retire;
        m.prepared = p;
        if (work.schedule) {
            // A full queue would leak the instance rather than free it here.
            work.schedule(work.context, m);
            return;
        }
        Free(p);
        (void)core;
    }

    void Request(const Settings &s, Core &core, bool exact, uint64_t join, uint64_t position,
                 bool atRoll, bool cut) {
        WorkMessage m;
        m.kind = WorkMessage::Prepare;
        m.generation = ++generation;
        std::copy(s.values, s.values + GadgetSlots, m.values);
        m.spanFrames = s.spanFrames;
        m.exactJoin = exact;
        m.join = join;
        m.position = position;
        m.atRoll = atRoll;
        m.cut = cut;
        outstanding = true;
        Send(m, core);
    }

    static uint64_t PositionAt(uint64_t frame, uint64_t span) { return frame % span; }

    // What should come next, asked once a block while nothing is out.
    void Decide(const Transport &t, Core &core) {
        if (outstanding) return;
        const Settings want = Wanted();
        const bool synchronous = !work.schedule;
        if (!active || !(Of(active) == want)) {
            if (incoming && !incoming->atRoll && Of(incoming) == want) return;  // on its way in
            if (synchronous && stream == 0) {
                // Nothing heard yet (an offline host's first block): start over exactly.
                Request(want, core, true, 0, 0, false, true);
            } else {
                Request(want, core, synchronous, stream, synchronous ? PositionAt(stream, want.spanFrames) : 0,
                        false, false);
            }
            return;
        }
        if (about.moving && t.known && !t.rolling) {
            // Stopped: have the instance for the playhead ready to start on roll.
            const uint64_t cue = PositionAt(HostToStream(t.frame), want.spanFrames);
            if (!incoming || !incoming->atRoll || incoming->position != cue || !(Of(incoming) == want))
                Request(want, core, true, 0, cue, true, true);
            return;
        }
        if (!incoming && !active->atRoll) {
            // The span ends: the next one starts fresh, exactly there.
            const uint64_t left = active->spanFrames - std::min(active->position, active->spanFrames);
            if (left <= active->spanFrames / 2 + chunk)
                Request(want, core, true, stream + left, 0, false, true);
        }
    }

    uint64_t HostToStream(int64_t hostFrame) const {
        return hostFrame <= 0 ? 0 : static_cast<uint64_t>(hostFrame) / divisor;
    }

    void Begin(Core &core) {
        Retire(fading, core);
        fading = active;
        active = incoming;
        incoming = nullptr;
        fadeAt = 0;
        fadeCut = active->cut;
        warm = fadeCut ? 0 : WarmFrames;
        if (!fading) warm = 0;
    }

    // Follows the host's transport: a roll from a stopped playhead starts
    // the cued instance there; a jump while rolling asks for a new one.
    void FollowTransport(const Transport &t, Core &core) {
        if (!about.moving || !t.known) return;
        const bool jumped = transportSeen && t.rolling && wasRolling && t.frame != expectedHostFrame;
        const bool started = t.rolling && (!wasRolling || !transportSeen);
        transportSeen = true;
        wasRolling = t.rolling;
        if (!started && !jumped) return;
        const uint64_t at = HostToStream(t.frame);
        if (stream != at) {
            stream = at;
            if (incoming && !incoming->atRoll) {
                // Its join was planned on the old timeline.
                Retire(incoming, core);
                incoming = nullptr;
            }
        }
        const Settings want = Wanted();
        if (started && incoming && incoming->atRoll &&
            incoming->position == PositionAt(stream, incoming->spanFrames) && Of(incoming) == want) {
            incoming->atRoll = false;
            incoming->join = stream;
            Begin(core);
            return;
        }
        if (incoming && incoming->atRoll) {
            Retire(incoming, core);
            incoming = nullptr;
        }
        if (outstanding) ++generation;  // whatever is on its way is for the old place
        outstanding = false;
        Request(want, core, false, stream, 0, false, false);
    }

    // Runs n frames of 16-bit input through the instances into floats.
    void Run(const StereoFrame *in, float *left, float *right, uint32_t n, Core &core) {
        uint32_t i = 0;
        while (i < n) {
            uint32_t k = std::min(n - i, chunk);
            if (incoming && !incoming->atRoll && !fading) {
                if (incoming->join <= stream) Begin(core);
                else k = static_cast<uint32_t>(std::min<uint64_t>(k, incoming->join - stream));
            }
            if (fading) {
                const uint64_t end = warm + crossfadeFrames;
                if (warm > fadeAt) k = static_cast<uint32_t>(std::min<uint64_t>(k, warm - fadeAt));
                else k = static_cast<uint32_t>(std::min<uint64_t>(k, end - fadeAt));
            }
            const bool haveNew = Feed(active, in + i, outA.data(), k);
            // Taken over at once (a roll, a new span), the old instance only
            // rings out: it hears silence.
            const bool haveOld = fading && Feed(fading, fadeCut ? silence.data() : in + i, outB.data(), k);
            if (!fading) {
                for (uint32_t j = 0; j < k; ++j) {
                    left[i + j] = haveNew ? outA[j].left * FromSample : 0.0f;
                    right[i + j] = haveNew ? outA[j].right * FromSample : 0.0f;
                }
            } else {
                for (uint32_t j = 0; j < k; ++j) {
                    const uint64_t t = fadeAt + j;
                    float gNew, gOld;
                    if (fadeCut) {
                        gNew = 1.0f;
                        gOld = 1.0f - static_cast<float>(t) / crossfadeFrames;
                    } else {
                        gNew = t < warm ? 0.0f : static_cast<float>(t - warm) / crossfadeFrames;
                        gOld = 1.0f - gNew;
                    }
                    const float nl = haveNew ? outA[j].left * FromSample : 0.0f;
                    const float nr = haveNew ? outA[j].right * FromSample : 0.0f;
                    const float ol = haveOld ? outB[j].left * FromSample : 0.0f;
                    const float orr = haveOld ? outB[j].right * FromSample : 0.0f;
                    left[i + j] = nl * gNew + ol * gOld;
                    right[i + j] = nr * gNew + orr * gOld;
                }
                fadeAt += k;
                if (fadeAt >= (fadeCut ? crossfadeFrames : warm + crossfadeFrames)) {
                    Retire(fading, core);
                    fading = nullptr;
                }
            }
            stream += k;
            i += k;
        }
        publishedStream.store(stream, std::memory_order_release);
    }

    // One block of an instance; false when it has nothing to say (refused
    // to start, failed, or absent).
    bool Feed(Prepared *p, const StereoFrame *in, StereoFrame *out, uint32_t k) {
        if (!p || !p->instance || p->dead) return false;
        if (!p->instance->Process(in, out, k)) {
            p->dead = true;
            WorkMessage m;
            m.kind = WorkMessage::Report;
            m.prepared = p;  // the worker logs its failure; retiring comes after
            Send(m, *self);
            return false;
        }
        p->position += k;
        return true;
    }

    void ReportClips() {
        if (clipped == 0 || framesSinceReport < operatorRate) return;
        WorkMessage m;
        m.kind = WorkMessage::Report;
        m.clipped = clipped;
        if (!work.schedule || work.schedule(work.context, m)) clipped = 0;
        if (!work.schedule) Send(m, *self);
        framesSinceReport = 0;
    }
};

Core::Core(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Core::~Core() {
    std::lock_guard<std::mutex> hold(impl_->liveLock);
    for (Prepared *p : impl_->live) delete p;
}

std::unique_ptr<Core> Core::Create(const Operator &op, double hostRate, uint32_t maxBlock,
                                   const WorkQueue &work, const LogSink &log, std::string *why,
                                   const std::vector<float> *initial) {
    if (!(hostRate >= 1 && hostRate <= MaxHostRate)) {
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.10g", hostRate);
        if (why)
            *why = std::string("the host's rate ") + rate + " Hz is out of reach (1 to 192000 Hz, the rates whose latency is known)";
        return nullptr;
    }
    maxBlock = std::max<uint32_t>(maxBlock, 1);
    auto impl = std::make_unique<Impl>();
    Impl &s = *impl;
    s.op = &op;
    s.about = DescribePlugin(op);
    s.work = work;
    s.log = log;
    s.divisor = DivisorFor(hostRate);
    s.operatorRate = static_cast<uint32_t>(std::lround(hostRate / s.divisor));
    s.chunk = std::max<uint32_t>(std::min<uint32_t>(maxBlock, 4096), 64);
    s.crossfadeFrames = std::max<uint32_t>(1, static_cast<uint32_t>(CrossfadeSeconds * s.operatorRate));
    for (const ControlDescription &c : s.about.controls) s.controls.push_back(c.defaultValue);
    for (size_t i = 0; initial && i < initial->size() && i < s.controls.size(); ++i) s.controls[i] = (*initial)[i];
    // The resampler may hand over up to its output capacity (opCap below) at once.
    s.in16.resize(maxBlock / s.divisor + 256);
    s.outA.resize(s.chunk);
    s.outB.resize(s.chunk);
    s.silence.assign(s.chunk, StereoFrame{0, 0});

    uint32_t latency = 0;
    if (s.divisor > 1) {
        auto r = std::make_unique<Resampler>();
        if (!r->Create(hostRate, s.operatorRate, s.divisor, maxBlock, why)) return nullptr;
        latency = r->Latency();
        s.resampler = std::move(r);
    }
    if (s.resampler) {
        s.in16.resize(std::max(s.in16.size(), s.resampler->MaxOperatorFrames()));
        s.opLeft.resize(s.resampler->MaxOperatorFrames());
        s.opRight.resize(s.resampler->MaxOperatorFrames());
    }

    // The first instance, with the defaults, at the start of its span.
    WorkMessage first;
    first.kind = WorkMessage::Prepare;
    const Impl::Settings defaults = s.Wanted();
    std::copy(defaults.values, defaults.values + GadgetSlots, first.values);
    first.spanFrames = defaults.spanFrames;
    first.exactJoin = true;
    s.active = s.Prepare(first);

    Impl *inside = impl.get();
    std::unique_ptr<Core> core(new Core(std::move(impl)));
    inside->self = core.get();
    core->description_ = core->impl_->about;
    core->latency_ = latency;
    core->operatorRate_ = core->impl_->operatorRate;
    return core;
}

void Core::SetControl(size_t index, float value) {
    if (index < impl_->controls.size()) impl_->controls[index] = value;
}

void Core::Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight,
                   uint32_t n, const Transport &transport) {
    Impl &s = *impl_;
    const StandardFloatingPoint standard;
    if (n > s.largestBlock.load(std::memory_order_relaxed)) s.largestBlock.store(n, std::memory_order_relaxed);
    s.FollowTransport(transport, *this);
    s.Decide(transport, *this);
    if (transport.known) s.expectedHostFrame = transport.frame + (transport.rolling ? n : 0);

    if (!s.resampler) {
        for (uint32_t i = 0; i < n; ++i)
            s.in16[i] = StereoFrame{ToSample(inLeft[i], s.clipped), ToSample(inRight[i], s.clipped)};
        s.Run(s.in16.data(), outLeft, outRight, n, *this);
    } else {
        // Each chunk at the deliverable's rate: to 16 bits, through the
        // instances, back to floats, interleaved in place.
        s.resampler->Process(inLeft, inRight, outLeft, outRight, n, [&](float *frames, size_t made) {
            for (size_t i = 0; i < made; ++i)
                s.in16[i] = StereoFrame{ToSample(frames[2 * i], s.clipped), ToSample(frames[2 * i + 1], s.clipped)};
            float *left = s.opLeft.data(), *right = s.opRight.data();
            s.Run(s.in16.data(), left, right, static_cast<uint32_t>(made), *this);
            for (size_t i = 0; i < made; ++i) {
                frames[2 * i] = left[i];
                frames[2 * i + 1] = right[i];
            }
        });
    }
    s.framesSinceReport += n;
    s.ReportClips();
}

void Core::Work(const WorkMessage &m, void (*respond)(void *, const WorkMessage &), void *context) {
    Impl &s = *impl_;
    switch (m.kind) {
        case WorkMessage::Prepare: {
            WorkMessage ready = m;
            ready.kind = WorkMessage::Ready;
            ready.prepared = s.Prepare(m);
            respond(context, ready);
            break;
        }
        case WorkMessage::Retire:
            s.Free(m.prepared);
            break;
        case WorkMessage::Report: {
            char line[160];
            if (m.prepared && m.prepared->instance) {
                s.Error((s.about.name + " went silent: " + m.prepared->instance->Failure()).c_str());
            } else if (m.clipped) {
                std::snprintf(line, sizeof line, "%s: %llu input samples clipped to 16 bits",
                              s.about.name.c_str(), static_cast<unsigned long long>(m.clipped));
                s.Note(line);
            }
            break;
        }
        case WorkMessage::Ready:
            break;
    }
}

void Core::TakeResponse(const WorkMessage &m) {
    Impl &s = *impl_;
    if (m.kind != WorkMessage::Ready || !m.prepared) return;
    if (m.generation != s.generation) {
        s.Retire(m.prepared, *this);  // asked for a place or settings since left behind
        return;
    }
    s.outstanding = false;
    if (s.incoming) s.Retire(s.incoming, *this);
    s.incoming = m.prepared;
}

}  // namespace quadfx::plugin
