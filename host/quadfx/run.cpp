// The run loop: one instance over the span of one file, served through the
// calling thread's fxbridge and logger bindings.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "host/api/host_bridge.h"
#include "host/quadfx/quadfx.h"

namespace quadfx {

std::string ExplainLogCode(int32_t code) {
    const char *what = "a code this host does not know";
    switch (code) {
        case 110: what = "the host gave no audio format"; break;
        case 118: what = "no memory for the left input buffer"; break;
        case 119: what = "no memory for the right input buffer"; break;
        case 120: what = "no memory for the left output buffer"; break;
        case 121: what = "no memory for the right output buffer"; break;
        case 125: what = "the host gave no input block"; break;
        case 133: what = "the host gave no output block"; break;
        case 135: what = "the host refused the output block"; break;
        default: break;
    }
    return "code " + std::to_string(code) + " (" + what + ")";
}

namespace {

// Seconds as the user would write them: "25000", "1.5".
std::string FormatSeconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", seconds);
    return text;
}

// Whether op starts an instance at sampleRate (an instance is started and
// ended without a block).
bool StartsAt(const Operator &op, uint32_t sampleRate) {
    try {
        InspectInstance(op, sampleRate, sampleRate, std::nullopt, [](void *) {});
        return true;
    } catch (const HostError &) {
        return false;
    }
}

}  // namespace

// Why an instance that logged nothing did not start: when it starts at a
// common rate, the rate was too low for its design (a reverb's rooms need
// some hundreds of Hz), and the lowest rate it starts at is found by halving.
std::string StartFailureCause(const Operator &op, uint32_t sampleRate) {
    constexpr uint32_t CommonRate = 44100;
    if (sampleRate >= CommonRate || !StartsAt(op, CommonRate))
        return " (its set-up or design failed, most likely for want of memory)";
    uint32_t fails = sampleRate, starts = CommonRate;
    while (starts - fails > 1) {
        const uint32_t mid = fails + (starts - fails) / 2;
        (StartsAt(op, mid) ? starts : fails) = mid;
    }
    return ": " + std::to_string(sampleRate) + " Hz is too low a rate for its design, which needs at least " +
           std::to_string(starts) + " Hz";
}

RunPlan PlanRun(const InputFile &in, const ProcessOptions &options) {
    RunPlan plan{};
    plan.range = options.span.empty() ? FrameRange{0, in.frames}
                                      : ParseSpan(options.span, in.sampleRate, in.frames);
    CheckProcessOptions(options);
    constexpr uint64_t MaxSpan = std::numeric_limits<uint32_t>::max();
    const uint64_t rangeFrames = plan.range.end - plan.range.start;
    if (rangeFrames > MaxSpan)
        ThrowFailure("the span of " + in.path + " holds " + std::to_string(rangeFrames) +
                     " samples, more than the 4294967295 an instance can count; use --span");
    // The tail is the user's choice: one too long is a usage error, however long.
    const double tailFrames = options.tailSeconds * in.sampleRate;
    if (tailFrames > static_cast<double>(MaxSpan - rangeFrames))
        ThrowUsage("--tail " + FormatSeconds(options.tailSeconds) + " is too long: with it the span would pass the " +
                   "4294967295 samples an instance can count; at " + std::to_string(in.sampleRate) +
                   " Hz this span takes a tail of at most " +
                   FormatSeconds(static_cast<double>(MaxSpan - rangeFrames) / in.sampleRate) + " s");
    plan.tailFrames = static_cast<uint64_t>(std::llround(tailFrames));
    plan.spanFrames = rangeFrames + plan.tailFrames;
    if (plan.spanFrames == 0) ThrowFailure(in.path + " holds no audio");
    if (plan.spanFrames > MaxSpan) ThrowUsage("--tail " + FormatSeconds(options.tailSeconds) + " is too long");
    const auto timing = ChooseSpan(plan.spanFrames, in.sampleRate);
    if (!timing)
        ThrowFailure("no span length gives exactly " + std::to_string(plan.spanFrames) +
                     " samples at " + std::to_string(in.sampleRate) + " Hz");
    plan.timing = *timing;
    plan.outputFrames = std::max(in.frames, plan.range.end + plan.tailFrames);
    return plan;
}

void CheckProcessOptions(const ProcessOptions &options) {
    if (options.blockFrames < 1 || options.blockFrames > MaxBlockFrames)
        ThrowUsage("--block takes 1.." + std::to_string(MaxBlockFrames) + " frames");
    if (!std::isfinite(options.tailSeconds) || options.tailSeconds < 0)
        ThrowUsage("--tail takes a number of seconds from 0 up");
}

namespace {

// The token handed to the operator as inputRef; it must come back.
constexpr uint32_t InputToken = 0x51465831;

// A block the host hands out; the operator sees &record.
struct HostBlock {
    AudioBlock record;
    bool output;                      // from opAllocAudio, else an input block
    std::vector<StereoFrame> frames;
};

struct LogEntry {
    int32_t level;
    int32_t code;
    std::string source;
};

// One instance's host side. The callbacks never throw through the
// deliverable: a failure is kept in hostError and reported as refusal.
class Session {
public:
    Session(InputFile &in, OutputFile &out, const RunPlan &plan, const ProcessOptions &options)
        : Session(&in, &out, in.sampleRate, plan, options) {}
    // An instance that is started and ended but never fed (InspectInstance).
    Session(uint32_t sampleRate, const RunPlan &plan, const ProcessOptions &options)
        : Session(nullptr, nullptr, sampleRate, plan, options) {}

    // With inspect set, the instance is handed to it once started and then
    // ended without a block; no file is read or written.
    void Run(const Operator &op, const std::function<void(void *)> &inspect = {});

private:
    Session(InputFile *in, OutputFile *out, uint32_t sampleRate, const RunPlan &plan,
            const ProcessOptions &options)
        : in_(in), out_(out), plan_(plan), options_(options) {
        info_.sampleRate = static_cast<uint16_t>(sampleRate);
        scratch_.resize(options.blockFrames);
        server_ = FxBridgeServer{this, GetInfo, GetAudio, FreeAudio, AllocAudio, PutAudio};
        sink_ = LoggerSink{this, Log};
    }

    static Session &Of(void *context) { return *static_cast<Session *>(context); }

    static const AudioInfo *GetInfo(void *context) { return &Of(context).info_; }
    static AudioBlock *GetAudio(void *context, uint32_t, uint32_t inputRef, uint32_t);
    static void FreeAudio(void *context, AudioBlock *block);
    static AudioBlock *AllocAudio(void *context, uint32_t frameCount, uint32_t frameBytes);
    static int32_t PutAudio(void *context, AudioBlock *block, uint32_t);
    static void Log(void *context, int32_t level, int32_t code, const char *source, uint32_t,
                    const char *);

    AudioBlock *NewBlock(uint32_t frames, bool output);
    HostBlock *Live(AudioBlock *block);  // null when not handed out
    void Release(AudioBlock *block);
    // A breach of the protocol by the operator, or a file that failed under it.
    void Fail(const std::string &message) {
        if (hostError_.empty()) hostError_ = message;
    }
    void FailOnFile(const std::string &message) {
        if (hostError_.empty()) fileError_ = hostError_ = message;
    }
    void Copy(uint64_t frames);
    void MixTail(StereoFrame *frames, uint32_t n);
    // Throws the operator's failure: the host's reason, else its log code,
    // else `silence`, what a failure without a code most likely means.
    [[noreturn]] void OperatorFailed(const Operator &op, const std::string &when, const char *silence);
    int32_t Act(const Operator &op, uint16_t action);

    InputFile *in_;    // null while an instance is only inspected
    OutputFile *out_;  // likewise
    const RunPlan &plan_;
    const ProcessOptions &options_;
    AudioInfo info_{};
    FxBridgeServer server_{};
    LoggerSink sink_{};
    OperatorCall call_{};
    std::vector<std::unique_ptr<HostBlock>> live_;   // handed out in the current call
    std::vector<std::unique_ptr<HostBlock>> spare_;  // released, reused: no allocation per block
    std::vector<StereoFrame> scratch_;  // the file's rest under a block of tail
    std::vector<LogEntry> logs_;
    std::string hostError_;   // the first failure on the host's side
    std::string fileError_;   // the same when a file caused it: reported alone
    uint64_t handed_ = 0;     // span frames handed out by opGetAudio
    uint64_t taken_ = 0;      // span frames taken back by opPutAudio
    unsigned fetches_ = 0;    // opGetAudio calls in the current action
    unsigned puts_ = 0;       // blocks taken in the current action
    uint32_t fetched_ = 0;    // frames of the current action's input block
    uint64_t unreleased_ = 0; // blocks the operator neither freed nor handed back
};

AudioBlock *Session::NewBlock(uint32_t frames, bool output) {
    std::unique_ptr<HostBlock> block;
    if (spare_.empty()) {
        block = std::make_unique<HostBlock>();
    } else {
        block = std::move(spare_.back());
        spare_.pop_back();
    }
    block->output = output;
    block->frames.resize(frames);
    block->record.frames = block->frames.data();
    block->record.frameCount = frames;
    AudioBlock *key = &block->record;
    live_.push_back(std::move(block));
    return key;
}

HostBlock *Session::Live(AudioBlock *block) {
    for (auto &b : live_)
        if (&b->record == block) return b.get();
    return nullptr;
}

void Session::Release(AudioBlock *block) {
    for (size_t i = 0; i < live_.size(); ++i) {
        if (&live_[i]->record != block) continue;
        spare_.push_back(std::move(live_[i]));
        live_.erase(live_.begin() + static_cast<ptrdiff_t>(i));
        return;
    }
}

AudioBlock *Session::GetAudio(void *context, uint32_t, uint32_t inputRef, uint32_t) {
    Session &s = Of(context);
    try {
        if (!s.in_) {
            s.Fail("the operator asked for audio before its first block");
            return nullptr;
        }
        if (inputRef != InputToken) {
            s.Fail("the operator asked for audio with a wrong inputRef");
            return nullptr;
        }
        if (++s.fetches_ > 1) {
            s.Fail("the operator asked for two input blocks in one call");
            return nullptr;
        }
        const uint64_t left = s.plan_.spanFrames - s.handed_;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(s.options_.blockFrames, left));
        AudioBlock *block = s.NewBlock(n, false);
        // The first frames come from the file's range, the rest is the tail's silence.
        const uint64_t rangeFrames = s.plan_.range.end - s.plan_.range.start;
        const uint64_t fromFile =
            rangeFrames > s.handed_ ? std::min<uint64_t>(n, rangeFrames - s.handed_) : 0;
        s.in_->Read(block->frames, static_cast<size_t>(fromFile));
        std::memset(block->frames + fromFile, 0, (n - fromFile) * sizeof(StereoFrame));
        s.handed_ += n;
        s.fetched_ = n;
        return block;
    } catch (const std::exception &e) {
        s.FailOnFile(e.what());
        return nullptr;
    }
}

void Session::FreeAudio(void *context, AudioBlock *block) {
    Session &s = Of(context);
    if (!s.Live(block)) {
        s.Fail("the operator released a block the host does not hold");
        return;
    }
    s.Release(block);
}

AudioBlock *Session::AllocAudio(void *context, uint32_t frameCount, uint32_t frameBytes) {
    Session &s = Of(context);
    try {
        if (!s.out_) {
            s.Fail("the operator asked for an output block before its first block");
            return nullptr;
        }
        if (frameBytes != sizeof(StereoFrame)) {
            s.Fail("the operator asked for frames of " + std::to_string(frameBytes) + " bytes");
            return nullptr;
        }
        if (frameCount > MaxBlockFrames) {
            s.Fail("the operator asked for a block of " + std::to_string(frameCount) + " frames");
            return nullptr;
        }
        return s.NewBlock(frameCount, true);
    } catch (const std::exception &e) {
        s.FailOnFile(e.what());
        return nullptr;
    }
}

int32_t Session::PutAudio(void *context, AudioBlock *block, uint32_t) {
    Session &s = Of(context);
    try {
        const HostBlock *held = s.Live(block);
        if (!held || !held->output) {
            s.Fail("the operator handed back a block the host did not allocate for output");
            return 1;
        }
        if (block->frameCount != s.fetched_ || s.puts_ > 0) {
            s.Fail("the operator handed back " + std::to_string(block->frameCount) +
                   " frames for a block of " + std::to_string(s.fetched_));
            return 1;
        }
        s.MixTail(block->frames, block->frameCount);
        s.out_->Write(block->frames, block->frameCount);
        if (s.options_.progress) s.options_.progress->done += block->frameCount;
        s.taken_ += block->frameCount;
        ++s.puts_;
        s.Release(block);
        return 0;
    } catch (const std::exception &e) {
        s.FailOnFile(e.what());
        return 1;
    }
}

void Session::Log(void *context, int32_t level, int32_t code, const char *source, uint32_t,
                  const char *) {
    Session &s = Of(context);
    if (s.logs_.size() < 16) s.logs_.push_back({level, code, source ? source : ""});
}

// Adds the file's rest to the part of a block that lies past the range's
// end: a tail decays over the audio that follows the span.
void Session::MixTail(StereoFrame *frames, uint32_t n) {
    const uint64_t first = plan_.range.start + taken_;  // file position of frames[0]
    const uint64_t from = std::max(first, plan_.range.end);
    const uint64_t to = std::min(first + n, in_->frames);
    if (from >= to) return;
    const size_t count = static_cast<size_t>(to - from);
    in_->Read(scratch_.data(), count);
    StereoFrame *at = frames + (from - first);
    for (size_t i = 0; i < count; ++i) {
        at[i].left = static_cast<int16_t>(std::clamp(at[i].left + scratch_[i].left, -32768, 32767));
        at[i].right = static_cast<int16_t>(std::clamp(at[i].right + scratch_[i].right, -32768, 32767));
    }
}

void Session::Copy(uint64_t frames) {
    while (frames > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, scratch_.size()));
        in_->Read(scratch_.data(), n);
        out_->Write(scratch_.data(), n);
        if (options_.progress) options_.progress->done += n;
        frames -= n;
    }
}

int32_t Session::Act(const Operator &op, uint16_t action) {
    call_.action = action;
    fetches_ = puts_ = 0;
    fetched_ = 0;
    const int32_t result = op.action(&call_);
    // No block outlives the call that handed it out; what the operator kept
    // is taken back, so a leaking operator cannot make the host grow.
    unreleased_ += live_.size();
    for (auto &block : live_) spare_.push_back(std::move(block));
    live_.clear();
    return result;
}

void Session::OperatorFailed(const Operator &op, const std::string &when, const char *silence) {
    if (!fileError_.empty()) ThrowFailure(fileError_);
    std::string message = op.name + " failed " + when;
    if (!hostError_.empty()) {
        message += ": " + hostError_;
    } else if (!logs_.empty()) {
        const LogEntry &log = logs_.front();
        message += ": " + ExplainLogCode(log.code) + ", logged by " + log.source;
    } else {
        message += std::string(" without a log code") + silence;
    }
    ThrowFailure(message);
}

void Session::Run(const Operator &op, const std::function<void(void *)> &inspect) {
    // The instance memory, bound callbacks and blocks live for this run only.
    std::unique_ptr<void, decltype(&std::free)> instance(std::calloc(1, op.instanceSize), &std::free);
    if (!instance) ThrowFailure("no memory for an instance of " + op.name);
    call_.spanLength = plan_.timing.spanLength;
    call_.spanRate = plan_.timing.spanRate;
    call_.inputRef = InputToken;
    call_.instance = instance.get();

    if (!inspect) Copy(plan_.range.start);

    struct Binding {
        const FxBridgeServer *server;
        const LoggerSink *sink;
        ~Binding() {
            fxbridgeBind(server);
            loggerBind(sink);
        }
    } restore{fxbridgeBind(&server_), loggerBind(&sink_)};

    if (options_.seed) std::srand(*options_.seed);
    if (Act(op, ActionInitialise) != 0) {
        Act(op, ActionExit);  // the frame accepts an exit after a failed start
        OperatorFailed(op, "to start",
                       hostError_.empty() && logs_.empty() ? StartFailureCause(op, info_.sampleRate).c_str() : "");
    }
    if (inspect) {
        try {
            inspect(call_.instance);
        } catch (...) {
            Act(op, ActionExit);
            throw;
        }
        if (Act(op, ActionExit) != 0) OperatorFailed(op, "to end its instance", " (an exit cannot fail)");
        return;
    }
    while (taken_ < plan_.spanFrames) {
        const uint64_t at = plan_.range.start + handed_;
        const int32_t result = Act(op, ActionProcess);
        if (result != 0 || !hostError_.empty() || puts_ != 1) {
            if (result == 0 && hostError_.empty()) Fail("the operator handed back no block");
            Act(op, ActionExit);
            OperatorFailed(op, "on the block at frame " + std::to_string(at), "");
        }
    }
    // Exit cannot fail; a deliverable that says it did broke its contract,
    // and its output is not to be trusted.
    if (Act(op, ActionExit) != 0) OperatorFailed(op, "to end its instance", " (an exit cannot fail)");
    if (unreleased_)
        std::fprintf(stderr, "quadfx: warning: %s kept %llu host blocks; the host released them\n",
                     op.name.c_str(), static_cast<unsigned long long>(unreleased_));

    Copy(in_->frames - in_->position);
}

}  // namespace

ProcessSummary ProcessFile(const Operator &op, const std::string &inPath, const std::string &outPath,
                           const ProcessOptions &options) {
    const auto started = std::chrono::steady_clock::now();
    CheckProcessOptions(options);
    // What OUT cannot be is found before any audio is read.
    CheckOutputTarget(outPath);
    CheckDistinctFiles(inPath, outPath);
    OutputFormatFor(outPath, 44100);  // an impossible container is a usage error, found early
    InputFile in(inPath, options.dither);
    const RunPlan plan = PlanRun(in, options);
    if (options.progress) options.progress->SetTotal(plan.outputFrames);
    OutputFile out(outPath, in.sampleRate, 2, plan.outputFrames);
    Session session(in, out, plan, options);
    session.Run(op);
    out.Commit();
    if (in.decoder.Count())
        std::fprintf(stderr, "quadfx: warning: %s: %s\n", inPath.c_str(), in.decoder.Describe().c_str());

    ProcessSummary summary;
    summary.frames = out.frames;
    summary.sampleRate = in.sampleRate;
    summary.fullScaleSamples = out.fullScaleSamples;
    summary.inputClipped = in.clippedSamples;
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    summary.seed = options.seed;
    return summary;
}

void InspectInstance(const Operator &op, uint32_t sampleRate, uint64_t spanFrames,
                     std::optional<uint32_t> seed, const std::function<void(void *instance)> &inspect) {
    if (sampleRate < 1 || sampleRate > 65535) ThrowUsage("the rate must lie in 1..65535 Hz");
    if (spanFrames == 0 || spanFrames > std::numeric_limits<uint32_t>::max())
        ThrowUsage("an instance spans 1..4294967295 samples");
    RunPlan plan{};
    plan.range = FrameRange{0, spanFrames};
    plan.spanFrames = spanFrames;
    const auto timing = ChooseSpan(spanFrames, sampleRate);
    if (!timing)
        ThrowFailure("no span length gives exactly " + std::to_string(spanFrames) + " samples at " +
                     std::to_string(sampleRate) + " Hz");
    plan.timing = *timing;
    ProcessOptions options;
    options.seed = seed;
    Session session(sampleRate, plan, options);
    session.Run(op, inspect);
}

std::string FormatSummary(const std::string &name, const ProcessSummary &s) {
    const double duration = static_cast<double>(s.frames) / s.sampleRate;
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s: %llu frames, %.3f s at %u Hz, %llu samples at full scale, %.3f s, %.1fx realtime",
                  name.c_str(), static_cast<unsigned long long>(s.frames), duration, s.sampleRate,
                  static_cast<unsigned long long>(s.fullScaleSamples), s.seconds,
                  s.seconds > 0 ? duration / s.seconds : 0.0);
    std::string text = line;
    if (s.inputClipped)
        text += ", " + std::to_string(s.inputClipped) + " input samples clipped";
    if (s.seed) text += ", seed " + std::to_string(*s.seed);
    return text;
}

}  // namespace quadfx
