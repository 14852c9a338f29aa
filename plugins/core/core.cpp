// The plug-in core's running side: instances prepared by the worker for a
// frame planned ahead, swapped in there and crossfaded, fed 16-bit samples at
// the deliverable's rate.
//
// The audio thread and the worker share four things, all in the core: the
// newest request (a sequence-counted slot the worker reads whole), the
// newest result (one pointer, exchanged), the instances to free (a
// single-producer ring) and two report counters. What goes through the
// standard's worker is only a constant wake-up (WakeMessage).
#include "plugins/core/core.h"

#include <soxr.h>
#include <x86intrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "plugins/core/controls.h"

#include "common/pcm16/pcm16.h"

namespace quadfx::plugin {

uint32_t DivisorFor(double hostRate) {
    uint32_t divisor = 1;
    while (hostRate / divisor > 65535.0) divisor *= 2;
    return divisor;
}

// An instance made ready off the audio thread. A null instance is one the
// deliverable refused to start: it stands in as silence.
struct Prepared {
    std::unique_ptr<Instance> instance;
    uint32_t generation = 0;   // the request it answers
    int32_t values[GadgetSlots] = {};
    uint64_t spanFrames = 0;   // its span
    uint64_t position = 0;     // its position in the span: at its join, then onwards
    bool dead = false;         // failed on a block: silent from then on
};

namespace {

constexpr uint32_t WarmFrames = 512;         // a new instance runs unheard first (fills the shifter)
constexpr double CrossfadeSeconds = 0.005;   // then the outputs cross over this long
constexpr uint64_t StillSpanFrames = 1ull << 31;  // the span an operator that does not move counts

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
    std::vector<float> chunkIn_, opIn_, hostOut_;  // interleaved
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

}  // namespace

namespace {

const WakeToken kWake{WakeMagic, sizeof(WakeToken)};

// How long the audio thread waits at a join for an instance that is not
// there yet (only a host running faster than real time ever waits), in
// time-stamp counts: about a second.
constexpr uint64_t WaitLimitTicks = 2'000'000'000ull;

// Every span position of a moving operator a new instance is brought to by
// feeding it silence; the lead before its join allows for this many frames
// fed per frame of real time (the slowest is measured at 160, docs/performance.md).
constexpr uint64_t CatchUpPerFrame = 64;

struct Settings {
    int32_t values[GadgetSlots] = {};
    uint64_t spanFrames = 0;
    bool operator==(const Settings &o) const {
        return spanFrames == o.spanFrames && std::equal(values, values + GadgetSlots, o.values);
    }
};

Settings SettingsOf(const Prepared *p) {
    Settings s;
    std::copy(p->values, p->values + GadgetSlots, s.values);
    s.spanFrames = p->spanFrames;
    return s;
}

// The newest request: written by the audio thread, read whole by the worker
// (the sequence is odd while it is written; a read that saw it change is
// read again).
struct RequestSlot {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> generation{0};
    std::atomic<int32_t> values[GadgetSlots] = {};
    std::atomic<uint64_t> spanFrames{0};
    std::atomic<uint64_t> position{0};

    void Write(uint32_t gen, const Settings &s, uint64_t at) {
        const uint32_t seq = sequence.load(std::memory_order_relaxed);
        sequence.store(seq + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        generation.store(gen, std::memory_order_relaxed);
        for (size_t i = 0; i < GadgetSlots; ++i) values[i].store(s.values[i], std::memory_order_relaxed);
        spanFrames.store(s.spanFrames, std::memory_order_relaxed);
        position.store(at, std::memory_order_relaxed);
        sequence.store(seq + 2, std::memory_order_release);
    }
    uint32_t Read(Settings &s, uint64_t &at) const {
        for (;;) {
            const uint32_t before = sequence.load(std::memory_order_acquire);
            if (before & 1) continue;
            const uint32_t gen = generation.load(std::memory_order_relaxed);
            for (size_t i = 0; i < GadgetSlots; ++i) s.values[i] = values[i].load(std::memory_order_relaxed);
            s.spanFrames = spanFrames.load(std::memory_order_relaxed);
            at = position.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before) return gen;
        }
    }
};

// Instances the audio thread is done with, on their way to the worker.
struct RetireRing {
    static constexpr size_t Capacity = 64;  // far more than are ever alive at once
    Prepared *slots[Capacity] = {};
    std::atomic<size_t> head{0}, tail{0};
    bool Push(Prepared *p) {
        const size_t t = tail.load(std::memory_order_relaxed);
        if (t - head.load(std::memory_order_acquire) == Capacity) return false;
        slots[t % Capacity] = p;
        tail.store(t + 1, std::memory_order_release);
        return true;
    }
    Prepared *Pop() {
        const size_t h = head.load(std::memory_order_relaxed);
        if (h == tail.load(std::memory_order_acquire)) return nullptr;
        Prepared *p = slots[h % Capacity];
        head.store(h + 1, std::memory_order_release);
        return p;
    }
};

// Where and how a requested instance takes over.
struct Placement {
    uint64_t join = 0;    // the stream frame it is first fed
    bool atRoll = false;  // it waits for the transport to roll from its position
    bool cut = false;     // takes over at once, the old output fading on top (a new span, a roll)
    bool fresh = false;   // takes over alone: nothing before it is heard any more (a start, a reset)
};

}  // namespace

struct Core::Impl {
    const Operator *op = nullptr;
    PluginDescription about;
    WorkQueue work;
    LogSink log;
    const ControlStore *controls = nullptr;
    bool concurrentWorker = false;  // the worker runs beside the audio thread (ours), not between its cycles
    uint32_t operatorRate = 0;
    uint32_t divisor = 1;
    uint32_t chunk = 0;             // frames per deliverable block
    uint32_t hostMax = 0;           // host frames per Process piece
    uint32_t largestBlock = 1;      // the longest run the host has asked for, host frames
    uint32_t crossfadeFrames = 1;
    bool offline = false;

    // ---- the audio thread's ------------------------------------------------

    // active is heard; incoming waits for its join; fading is the one being
    // replaced while active takes over.
    Prepared *active = nullptr;
    Prepared *incoming = nullptr;
    Placement incomingPlace;
    Prepared *fading = nullptr;
    uint64_t fadeAt = 0;   // frames since the swap
    uint64_t warm = 0;     // frames of it during which active is unheard
    bool fadeCut = false;

    // The request out, if any (the worker answers the newest only).
    struct Pending {
        bool out = false;
        uint32_t generation = 0;
        Placement place;
        Settings settings;
        uint64_t position = 0;
    } pending;
    uint32_t generation = 0;
    bool haveRefused = false;  // settings the deliverable refused: the running instance stays
    Settings refused;

    // The stream: the timeline in frames at the deliverable's rate (the
    // host's, where its positions make sense, else the frames run). Frame f
    // of it is position f mod span of the motion.
    uint64_t stream = 0;
    bool heard = false;    // a frame has been put out since the start or a reset
    std::atomic<uint64_t> playhead{0};

    // What the host's transport said, and how far it is believed.
    struct Follow {
        bool rolling = false;
        bool stopped = false;         // it stands, at stoppedAt
        int64_t stoppedAt = 0;
        int64_t expected = 0;         // the host frame the next run starts at if nothing jumps
        bool trusted = true;          // its jumps are followed
        uint64_t steady = 0;          // host frames since its last jump
        bool jumpPending = false;     // a jump waiting for the positions after it to agree
        int agreed = 0;               // runs since that jump that followed on from it
        uint64_t jumpsAt[3] = {};     // stream frames of the last three jumps
        uint64_t jumps = 0;
    } follow;

    bool wakeWanted = false;  // the last wake-up could not be scheduled
    bool workerSilent = false;  // a wait for it ran out: no more waits until it answers

    // ---- shared with the worker ------------------------------------------------

    RequestSlot request;
    std::atomic<uint32_t> answered{0};
    std::atomic<Prepared *> result{nullptr};
    RetireRing retired;
    std::atomic<bool> wakeOut{false};     // a wake-up is on its way to the worker
    std::atomic<Prepared *> failed{nullptr};  // an instance that failed on a block, to be logged
    std::atomic<uint64_t> clipsToReport{0};
    std::mutex logLock;                   // never on the audio thread of a real-time host
    std::string lastError;                // an error is logged once, not again and again

    uint64_t clipped = 0;
    uint64_t framesSinceReport = 0;

    // 16-bit blocks and float mixing.
    std::vector<StereoFrame> in16, outA, outB, silence;
    std::vector<float> opLeft, opRight;  // the deliverable's output at its rate, resampled path
    std::vector<float> zeros;            // host-rate silence for a missing input
    std::unique_ptr<Resampler> resampler;

    ~Impl() {
        for (Prepared *p : {active, incoming, fading, result.exchange(nullptr)}) delete p;
        while (Prepared *p = retired.Pop()) delete p;
    }

    // ---- settings --------------------------------------------------------

    // The host's values: NaN means the default; the rest is clamped.
    Settings Wanted() const {
        Settings s;
        for (size_t i = 0; i < about.controls.size(); ++i) {
            const ControlDescription &c = about.controls[i];
            const double v = ReadValue(c, controls ? controls->Get(i) : c.defaultValue);
            if (c.kind == ControlKind::Span) {
                s.spanFrames = static_cast<uint64_t>(std::llround(static_cast<double>(static_cast<float>(v)) * operatorRate));
                s.spanFrames = std::clamp<uint64_t>(s.spanFrames, 1, 0xFFFFFFFFull);
            } else {
                s.values[c.gadget] = static_cast<int32_t>(std::lrint(v));
            }
        }
        if (!about.moving) s.spanFrames = StillSpanFrames;
        return s;
    }

    // ---- the worker's side ---------------------------------------------------

    void Error(const std::string &line) {
        std::lock_guard<std::mutex> hold(logLock);
        if (line == lastError) return;
        lastError = line;
        if (log.error) log.error(log.context, line.c_str());
    }
    void Note(const char *line) const {
        if (log.note) log.note(log.context, line);
    }

    // Starts an instance and, for a moving operator, brings it to its
    // position. An operator that does not move starts where it is: its
    // output does not depend on the position, so nothing is fed.
    Prepared *Prepare(const Settings &s, uint64_t position, uint32_t gen) {
        const StandardFloatingPoint standard;
        auto p = std::make_unique<Prepared>();
        p->generation = gen;
        std::copy(s.values, s.values + GadgetSlots, p->values);
        p->spanFrames = s.spanFrames;
        p->position = about.moving ? position : 0;
        std::string why;
        const auto timing = ChooseSpan(s.spanFrames, operatorRate);
        if (!timing) {
            why = "no span length gives " + std::to_string(s.spanFrames) + " samples";
        } else {
            try {
                GadgetValues values(s.values, s.values + op->gadgets.size());
                InstanceSetup setup;
                setup.sampleRate = operatorRate;
                setup.timing = *timing;
                setup.maxBlockFrames = chunk;
                setup.values = &values;
                p->instance = Instance::Start(*op, setup, &why);
            } catch (const std::exception &e) {
                why = e.what();
            }
        }
        if (!p->instance) {
            Error(about.name + " stays silent: " + why);
            return p.release();
        }
        // The deliverable counts its position only by the frames it is fed.
        std::vector<StereoFrame> quiet(chunk, StereoFrame{0, 0}), out(chunk);
        for (uint64_t done = 0; done < p->position;) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk, p->position - done));
            if (!p->instance->Process(quiet.data(), out.data(), n)) {
                Error(about.name + " stays silent: " + p->instance->Failure());
                p->dead = true;
                break;
            }
            done += n;
        }
        return p.release();
    }

    // Answers the newest request, as often as it changes meanwhile.
    void PrepareNewest() {
        for (;;) {
            Settings s;
            uint64_t position = 0;
            const uint32_t gen = request.Read(s, position);
            if (gen == 0 || gen == answered.load(std::memory_order_acquire)) return;
            Prepared *p = Prepare(s, position, gen);
            answered.store(gen, std::memory_order_release);
            delete result.exchange(p, std::memory_order_acq_rel);  // one not taken in time is stale
        }
    }

    void ReportFailed(Prepared *p) {
        if (p && p->instance) Error(about.name + " went silent: " + p->instance->Failure());
    }

    void ReportClips(uint64_t count) {
        if (count == 0) return;
        char line[160];
        std::snprintf(line, sizeof line, "%s: %llu input samples clipped to 16 bits", about.name.c_str(),
                      static_cast<unsigned long long>(count));
        Note(line);
    }

    void WorkerRound() {
        wakeOut.store(false, std::memory_order_seq_cst);
        ReportFailed(failed.exchange(nullptr, std::memory_order_acq_rel));
        ReportClips(clipsToReport.exchange(0, std::memory_order_acq_rel));
        while (Prepared *p = retired.Pop()) {
            Prepared *expected = p;
            if (failed.compare_exchange_strong(expected, nullptr)) ReportFailed(p);
            delete p;
        }
        PrepareNewest();
    }

    // ---- the audio thread's side ---------------------------------------------

    bool OnTheSpot() const { return offline || !work.schedule; }

    void Wake() {
        if (!work.schedule) return;
        if (wakeOut.exchange(true, std::memory_order_seq_cst)) return;  // one is on its way: it will see this too
        if (!work.schedule(work.context, sizeof kWake, &kWake)) {
            wakeOut.store(false, std::memory_order_seq_cst);
            wakeWanted = true;
        }
    }

    void Retire(Prepared *p) {
        if (!p) return;
        if (!work.schedule) {
            delete p;  // no worker: an offline host
            return;
        }
        if (!retired.Push(p)) {
            delete p;  // cannot happen with the ring's capacity; better freed here than lost
            return;
        }
        Wake();
    }

    void Request(const Settings &s, const Placement &place, uint64_t position) {
        pending.out = true;
        pending.generation = ++generation;
        pending.place = place;
        pending.settings = s;
        pending.position = about.moving ? position : 0;
        request.Write(pending.generation, s, pending.position);
        if (OnTheSpot()) {
            PrepareNewest();
            TakeResult();
        } else {
            Wake();
        }
    }

    // The worker's newest answer, if any; true when it was the one awaited.
    bool TakeResult() {
        Prepared *r = result.exchange(nullptr, std::memory_order_acq_rel);
        if (!r) return false;
        workerSilent = false;
        if (!pending.out || r->generation != pending.generation) {
            Retire(r);  // asked for a place or settings since left behind
            return false;
        }
        pending.out = false;
        if (!r->instance && active && active->instance && !active->dead && !pending.place.fresh) {
            // Refused: the running instance goes on, and these settings are not asked for again.
            haveRefused = true;
            refused = pending.settings;
            Retire(r);
            return true;
        }
        haveRefused = false;
        Retire(incoming);
        incoming = r;
        incomingPlace = pending.place;
        return true;
    }

    // At a join whose instance is not there yet: a host running faster than
    // real time (a paced one never gets here: the lead covers the work).
    // Waiting makes every such run give the same bits.
    // A worker that does not answer at all (one the host runs only between
    // its cycles, with a join inside a block) is waited for once, then not
    // again until it answers.
    void AwaitPending() {
        const uint64_t start = __rdtsc();
        while (pending.out && !TakeResult()) {
            if (workerSilent || __rdtsc() - start > WaitLimitTicks) {
                workerSilent = true;
                pending.out = false;  // given up: asked again, for a later frame
                return;
            }
            _mm_pause();
        }
    }

    uint64_t Span() const { return active ? active->spanFrames : Wanted().spanFrames; }

    // Frames ahead of the stream a new instance is planned for: two of the
    // host's longest runs and 20 ms (the worker's round trip), and the time
    // to bring a moving one to its position.
    uint64_t Lead(uint64_t catchUp) const {
        return 2ull * (largestBlock / divisor + 1) + operatorRate / 50 + catchUp / CatchUpPerFrame;
    }

    // A new instance for these settings as soon as it can be ready.
    void PlaceSoon(const Settings &want) {
        Placement place;
        if (OnTheSpot() || (!heard && concurrentWorker)) {
            place.join = stream;  // done now, or waited for before the first frame
            place.fresh = !heard;
        } else {
            place.join = stream + Lead(about.moving ? stream % want.spanFrames : 0);
        }
        Request(want, place, place.join % want.spanFrames);
    }

    // What should come next, asked before every block of the deliverable.
    void Decide() {
        Settings want = Wanted();
        // Settings the deliverable refused are not asked for again: the running ones stay.
        if (haveRefused && want == refused && active) want = SettingsOf(active);
        // Changed again while one was on its way: the newest wins.
        if (pending.out && !(pending.settings == want)) pending.out = false;
        if (incoming && !(SettingsOf(incoming) == want)) {
            Retire(incoming);
            incoming = nullptr;
        }
        if (!active || !(SettingsOf(active) == want)) {
            if ((pending.out && !pending.place.atRoll) || (incoming && !incomingPlace.atRoll)) return;
            PlaceSoon(want);
            return;
        }
        if (!about.moving) return;
        if (follow.stopped) {
            // Stopped: have the instance for the playhead ready to start on roll.
            const uint64_t cue = HostToStream(follow.stoppedAt) % want.spanFrames;
            if (incoming && incomingPlace.atRoll && incoming->position == cue && SettingsOf(incoming) == want) return;
            if (pending.out && pending.place.atRoll && pending.position == cue && pending.settings == want) return;
            Placement place;
            place.atRoll = place.cut = true;
            Request(want, place, cue);
            return;
        }
        if (!incoming && !pending.out && !active->dead) {
            // The span ends: the next one starts fresh, exactly there, or
            // where it can be ready, at its place in the new span.
            const uint64_t span = active->spanFrames;
            const uint64_t left = span - std::min(active->position, span);
            const uint64_t ahead = OnTheSpot() ? left : std::max(left, Lead(0));
            Placement place;
            place.join = stream + ahead;
            place.cut = true;
            Request(want, place, (active->position + ahead) % span);
        }
    }

    uint64_t HostToStream(int64_t hostFrame) const {
        return hostFrame <= 0 ? 0 : static_cast<uint64_t>(hostFrame) / divisor;
    }

    void Begin() {
        if (incomingPlace.fresh) {
            Retire(active);
            Retire(fading);
            fading = nullptr;
            active = incoming;
            incoming = nullptr;
            warm = fadeAt = 0;
            return;
        }
        Retire(fading);  // one still fading when the next comes goes now
        fading = active;
        active = incoming;
        incoming = nullptr;
        fadeAt = 0;
        fadeCut = incomingPlace.cut;
        warm = fadeCut || !fading ? 0 : WarmFrames;
    }

    // Moves the timeline to `at` without touching the motion (a loop of the
    // span or a multiple of it: the motion is where it would be anyway).
    void Resync(uint64_t at) {
        if (incoming) incomingPlace.join = at + (incomingPlace.join - std::min(incomingPlace.join, stream));
        if (pending.out) pending.place.join = at + (pending.place.join - std::min(pending.place.join, stream));
        stream = at;
    }

    // The timeline jumps to `at`: the motion restarts there after a lead.
    void Relocate(uint64_t at) {
        stream = at;
        Retire(incoming);
        incoming = nullptr;
        pending.out = false;
        PlaceSoon(Wanted());
    }

    bool SamePlace(uint64_t at) const {
        const uint64_t span = Span();
        return active && active->position % span == at % span;
    }

    void NoteJump() {
        follow.jumpsAt[follow.jumps++ % 3] = stream;
        const uint64_t oldest = follow.jumpsAt[follow.jumps % 3];
        if (follow.jumps >= 3 && stream - oldest < operatorRate) follow.trusted = false;
    }

    // The rule for the host's transport (docs/plugins.md): a roll starts the
    // motion at the host's position; a position that does not follow on from
    // the last run is a jump, followed once the next two runs follow on from
    // it; a host that jumps three times within a second is not believed
    // until its positions have followed on for a second, or it stops.
    void FollowTransport(const Transport &t) {
        if (!about.moving || !t.known) return;
        Follow &f = follow;
        if (!t.rolling) {
            f = Follow{};
            f.stopped = true;
            f.stoppedAt = f.expected = t.frame;
            return;
        }
        const uint64_t at = HostToStream(t.frame);
        if (!f.rolling) {
            f = Follow{};
            f.rolling = true;
            f.expected = t.frame;
            StartRolling(at);
            return;
        }
        if (t.frame == f.expected) {
            if (f.jumpPending && ++f.agreed >= 2) {
                f.jumpPending = false;
                if (!SamePlace(at)) Relocate(at);
                else Resync(at);
            } else if (!f.trusted && f.steady >= static_cast<uint64_t>(operatorRate) * divisor) {
                f.trusted = true;
                if (!SamePlace(at)) Relocate(at);
                else Resync(at);
            }
            return;
        }
        f.expected = t.frame;
        f.steady = 0;
        if (SamePlace(at)) {
            Resync(at);
            f.jumpPending = false;
            return;
        }
        NoteJump();
        f.jumpPending = f.trusted;
        f.agreed = 0;
    }

    void StartRolling(uint64_t at) {
        const Settings want = Wanted();
        const uint64_t position = at % want.spanFrames;
        if (incoming && incomingPlace.atRoll && incoming->position == position && SettingsOf(incoming) == want) {
            stream = at;
            incomingPlace = Placement{at, false, true, !heard};
            Begin();
            return;
        }
        if (pending.out && pending.place.atRoll && pending.position == position && pending.settings == want) {
            stream = at;
            pending.place = Placement{at, false, true, !heard};  // waited for at once
            return;
        }
        if (incoming && incomingPlace.atRoll) {
            Retire(incoming);
            incoming = nullptr;
        }
        if (pending.out && pending.place.atRoll) pending.out = false;
        if (SamePlace(at)) {
            Resync(at);  // the motion is already there (a roll from the first run)
            return;
        }
        Relocate(at);
    }

    // Runs n frames of 16-bit input through the instances into floats.
    void Run(const StereoFrame *in, float *left, float *right, uint32_t n) {
        uint32_t i = 0;
        while (i < n) {
            Decide();
            if (pending.out && !pending.place.atRoll && pending.place.join <= stream) AwaitPending();
            uint32_t k = std::min(n - i, chunk);
            if (incoming && !incomingPlace.atRoll) {
                if (incomingPlace.join <= stream) Begin();
                else k = static_cast<uint32_t>(std::min<uint64_t>(k, incomingPlace.join - stream));
            }
            if (pending.out && !pending.place.atRoll && pending.place.join > stream)
                k = static_cast<uint32_t>(std::min<uint64_t>(k, pending.place.join - stream));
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
                if (haveNew) {
                    Pcm16ToFloatPair(reinterpret_cast<const int16_t *>(outA.data()), left + i, right + i, k);
                } else {
                    std::fill_n(left + i, k, 0.0f);
                    std::fill_n(right + i, k, 0.0f);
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
                    const float nl = haveNew ? outA[j].left * Pcm16Step : 0.0f;
                    const float nr = haveNew ? outA[j].right * Pcm16Step : 0.0f;
                    const float ol = haveOld ? outB[j].left * Pcm16Step : 0.0f;
                    const float orr = haveOld ? outB[j].right * Pcm16Step : 0.0f;
                    left[i + j] = nl * gNew + ol * gOld;
                    right[i + j] = nr * gNew + orr * gOld;
                }
                fadeAt += k;
                if (fadeAt >= (fadeCut ? crossfadeFrames : warm + crossfadeFrames)) {
                    Retire(fading);
                    fading = nullptr;
                }
            }
            stream += k;
            i += k;
            heard = true;
        }
        if (active) playhead.store(about.moving ? active->position % active->spanFrames : 0, std::memory_order_relaxed);
    }

    // One block of an instance; false when it has nothing to say (refused
    // to start, failed, or absent).
    bool Feed(Prepared *p, const StereoFrame *in, StereoFrame *out, uint32_t k) {
        if (!p || !p->instance || p->dead) return false;
        if (!p->instance->Process(in, out, k)) {
            p->dead = true;
            if (OnTheSpot() && !work.schedule) {
                ReportFailed(p);
            } else {
                Prepared *expected = nullptr;
                failed.compare_exchange_strong(expected, p);  // the worker logs it
                Wake();
            }
            return false;
        }
        p->position += k;
        return true;
    }

    void ReportClipsSoon() {
        if (clipped == 0 || framesSinceReport < operatorRate) return;
        if (OnTheSpot()) {
            ReportClips(clipped);
        } else {
            clipsToReport.fetch_add(clipped, std::memory_order_acq_rel);
            Wake();
        }
        clipped = 0;
        framesSinceReport = 0;
    }

    void Piece(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n) {
        if (n > largestBlock) largestBlock = n;
        if (!inLeft) inLeft = zeros.data();
        if (!inRight) inRight = zeros.data();
        if (!resampler) {
            clipped += Pcm16FromFloatPair(inLeft, inRight, reinterpret_cast<int16_t *>(in16.data()), n);
            Run(in16.data(), outLeft, outRight, n);
        } else {
            // Each chunk at the deliverable's rate: to 16 bits, through the
            // instances, back to floats, interleaved in place.
            resampler->Process(inLeft, inRight, outLeft, outRight, n, [&](float *frames, size_t made) {
                clipped += Pcm16FromFloat(frames, reinterpret_cast<int16_t *>(in16.data()), 2 * made);
                float *l = opLeft.data(), *r = opRight.data();
                Run(in16.data(), l, r, static_cast<uint32_t>(made));
                for (size_t i = 0; i < made; ++i) {
                    frames[2 * i] = l[i];
                    frames[2 * i + 1] = r[i];
                }
            });
        }
        if (follow.rolling) {
            follow.expected += n;
            follow.steady += n;
        }
        framesSinceReport += n / divisor;
    }
};

const WakeToken &WakeMessage() { return kWake; }

Core::Core(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Core::~Core() = default;

std::unique_ptr<Core> Core::Create(const Operator &op, const CoreSetup &setup, std::string *why) {
    const double hostRate = setup.hostRate;
    if (!(hostRate >= 1 && hostRate <= MaxHostRate)) {
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.10g", hostRate);
        if (why)
            *why = std::string("the host's rate ") + rate + " Hz is out of reach (1 to 192000 Hz, the rates whose latency is known)";
        return nullptr;
    }
    try {
        const uint32_t maxBlock = std::clamp<uint32_t>(setup.maxBlock, 1, 4096);
        auto impl = std::make_unique<Impl>();
        Impl &s = *impl;
        s.op = &op;
        s.about = DescribePlugin(op);
        s.work = setup.work;
        s.log = setup.log;
        s.controls = setup.controls;
        s.concurrentWorker = setup.concurrentWorker;
        s.divisor = DivisorFor(hostRate);
        s.operatorRate = static_cast<uint32_t>(std::lround(hostRate / s.divisor));
        s.hostMax = maxBlock;
        s.chunk = std::max<uint32_t>(std::min<uint32_t>(maxBlock, 4096), 64);
        s.crossfadeFrames = std::max<uint32_t>(1, static_cast<uint32_t>(CrossfadeSeconds * s.operatorRate));
        // The resampler may hand over up to its output capacity (opCap below) at once.
        s.in16.resize(maxBlock / s.divisor + 256);
        s.outA.resize(s.chunk);
        s.outB.resize(s.chunk);
        s.silence.assign(s.chunk, StereoFrame{0, 0});
        s.zeros.assign(maxBlock, 0.0f);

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

        // The first instance, with the host's values as they are, at the start of its span.
        s.active = s.Prepare(s.Wanted(), 0, 0);

        std::unique_ptr<Core> core(new Core(std::move(impl)));
        core->description_ = core->impl_->about;
        core->latency_ = latency;
        return core;
    } catch (const std::exception &e) {
        if (why) *why = e.what();
        return nullptr;
    }
}

void Core::SetOffline(bool offline) { impl_->offline = offline; }

void Core::Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                   const Transport *transport) {
    Impl &s = *impl_;
    const StandardFloatingPoint standard;
    if (s.wakeWanted) {
        s.wakeWanted = false;
        s.Wake();
    }
    s.TakeResult();
    if (transport) {
        s.FollowTransport(*transport);
    } else if (s.follow.rolling) {
        // Nothing new: the host's transport rolls on as it did.
        s.FollowTransport(Transport{true, true, s.follow.expected});
    }
    for (uint32_t at = 0; at < n;) {
        const uint32_t piece = std::min(n - at, s.hostMax);
        s.Piece(inLeft ? inLeft + at : nullptr, inRight ? inRight + at : nullptr, outLeft + at, outRight + at, piece);
        at += piece;
    }
    s.ReportClipsSoon();
}

void Core::Reset() {
    Impl &s = *impl_;
    s.Retire(s.incoming);
    s.incoming = nullptr;
    s.Retire(s.fading);
    s.fading = nullptr;
    s.pending.out = false;
    s.stream = 0;
    s.heard = false;
    s.follow = Impl::Follow{};
    Placement place;
    place.fresh = true;
    s.Request(s.Wanted(), place, 0);
}

bool Core::Work(uint32_t size, const void *data) noexcept {
    Impl &s = *impl_;
    try {
        if (size != sizeof(WakeToken) || !data || std::memcmp(data, &kWake, sizeof kWake) != 0) {
            s.Error(s.about.name + ": refused a work message that is not its own");
            return false;
        }
        s.WorkerRound();
        return true;
    } catch (...) {
        try {
            s.Error(s.about.name + ": the work failed");
        } catch (...) {
        }
        return false;
    }
}

uint64_t Core::PlayheadInSpan() const { return impl_->playhead.load(std::memory_order_relaxed); }

double Core::PlayheadSeconds() const {
    if (!description_.moving) return -1;
    return static_cast<double>(PlayheadInSpan()) / impl_->operatorRate;
}

}  // namespace quadfx::plugin
