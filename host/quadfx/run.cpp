// The run loop: one instance over the span of one file.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "api/host_bridge.h"
#include "host/catalogue/catalogue.h"
#include "host/quadfx/quadfx.h"

namespace quadfx {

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

// One instance over the span of one file: the frames before the span are
// copied, the span is fed block by block (the file's range, then the tail's
// silence), the tail is mixed into the file's rest, and the rest is copied.
class FileRun {
public:
    FileRun(InputFile &in, OutputFile &out, const RunPlan &plan, const ProcessOptions &options)
        : in_(in), out_(out), plan_(plan), options_(options), block_(options.blockFrames),
          scratch_(options.blockFrames) {}

    void Run(const Operator &op) {
        Copy(plan_.range.start);
        InstanceSetup setup;
        setup.sampleRate = in_.sampleRate;
        setup.timing = plan_.timing;
        setup.maxBlockFrames = options_.blockFrames;
        setup.seed = options_.seed;
        setup.values = options_.values;
        setup.firstFrame = plan_.range.start;
        std::string why;
        bool silent = false;
        const auto instance = Instance::Start(op, setup, &why, &silent);
        if (!instance)
            ThrowFailure(silent ? op.name + " failed to start without a log code" +
                                      StartFailureCause(op, in_.sampleRate)
                                : why);
        const uint64_t rangeFrames = plan_.range.end - plan_.range.start;
        for (uint64_t done = 0; done < plan_.spanFrames;) {
            const auto n = static_cast<uint32_t>(
                std::min<uint64_t>(options_.blockFrames, plan_.spanFrames - done));
            const uint64_t fromFile = rangeFrames > done ? std::min<uint64_t>(n, rangeFrames - done) : 0;
            in_.Read(block_.data(), static_cast<size_t>(fromFile));
            std::memset(block_.data() + fromFile, 0, (n - fromFile) * sizeof(StereoFrame));
            if (!instance->Process(block_.data(), block_.data(), n)) ThrowFailure(instance->Failure());
            MixTail(block_.data(), n, done);
            out_.Write(block_.data(), n);
            if (options_.progress) options_.progress->done += n;
            done += n;
        }
        if (!instance->End()) ThrowFailure(instance->Failure());
        if (instance->UnreleasedBlocks())
            std::fprintf(stderr, "quadfx: warning: %s kept %llu host blocks; the host released them\n",
                         op.name.c_str(), static_cast<unsigned long long>(instance->UnreleasedBlocks()));
        Copy(in_.frames - in_.position);
    }

private:
    // Adds the file's rest to the part of a block that lies past the range's
    // end: a tail decays over the audio that follows the span.
    void MixTail(StereoFrame *frames, uint32_t n, uint64_t done) {
        const uint64_t first = plan_.range.start + done;  // file position of frames[0]
        const uint64_t from = std::max(first, plan_.range.end);
        const uint64_t to = std::min(first + n, in_.frames);
        if (from >= to) return;
        const size_t count = static_cast<size_t>(to - from);
        in_.Read(scratch_.data(), count);
        StereoFrame *at = frames + (from - first);
        for (size_t i = 0; i < count; ++i) {
            at[i].left = static_cast<int16_t>(std::clamp(at[i].left + scratch_[i].left, -32768, 32767));
            at[i].right = static_cast<int16_t>(std::clamp(at[i].right + scratch_[i].right, -32768, 32767));
        }
    }

    void Copy(uint64_t frames) {
        while (frames > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, scratch_.size()));
            in_.Read(scratch_.data(), n);
            out_.Write(scratch_.data(), n);
            if (options_.progress) options_.progress->done += n;
            frames -= n;
        }
    }

    InputFile &in_;
    OutputFile &out_;
    const RunPlan &plan_;
    const ProcessOptions &options_;
    std::vector<StereoFrame> block_;    // one block of the span, in and out
    std::vector<StereoFrame> scratch_;  // the file's rest under a block of tail
};

}  // namespace

ProcessSummary ProcessFile(const Operator &op, const std::string &inPath, const std::string &outPath,
                           const ProcessOptions &options, std::unique_ptr<OutputFile> *uncommitted) {
    const auto started = std::chrono::steady_clock::now();
    CheckProcessOptions(options);
    // What OUT cannot be is found before any audio is read.
    CheckOutputTarget(outPath);
    CheckDistinctFiles(inPath, outPath);
    OutputFormatFor(outPath, 44100);  // an impossible container is a usage error, found early
    InputFile in(inPath, options.dither);
    const RunPlan plan = PlanRun(in, options);
    if (options.progress) options.progress->SetTotal(plan.outputFrames);
    auto out = std::make_unique<OutputFile>(outPath, in.sampleRate, 2, plan.outputFrames);
    FileRun(in, *out, plan, options).Run(op);
    if (!uncommitted) out->Commit();
    if (in.decoder.Count())
        std::fprintf(stderr, "quadfx: warning: %s: %s\n", inPath.c_str(), in.decoder.Describe().c_str());

    ProcessSummary summary;
    summary.frames = out->frames;
    summary.sampleRate = in.sampleRate;
    summary.fullScaleSamples = out->fullScaleSamples;
    summary.inputClipped = in.clippedSamples;
    summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The seed only where the output depends on it: a deliverable the
    // registry does not know may draw random numbers.
    const OperatorRow *row = FindOperatorRow(op.name);
    if (!row || row->random) summary.seed = options.seed;
    if (uncommitted) *uncommitted = std::move(out);
    return summary;
}

void InspectInstance(const Operator &op, uint32_t sampleRate, uint64_t spanFrames,
                     std::optional<uint32_t> seed, const std::function<void(void *instance)> &inspect,
                     const GadgetValues *values) {
    if (sampleRate < 1 || sampleRate > 65535) ThrowUsage("the rate must lie in 1..65535 Hz");
    if (spanFrames == 0 || spanFrames > std::numeric_limits<uint32_t>::max())
        ThrowUsage("an instance spans 1..4294967295 samples");
    const auto timing = ChooseSpan(spanFrames, sampleRate);
    if (!timing)
        ThrowFailure("no span length gives exactly " + std::to_string(spanFrames) + " samples at " +
                     std::to_string(sampleRate) + " Hz");
    InstanceSetup setup;
    setup.sampleRate = sampleRate;
    setup.timing = *timing;
    setup.maxBlockFrames = 1;
    setup.seed = seed;
    setup.values = values;
    std::string why;
    const auto instance = Instance::Start(op, setup, &why);
    if (!instance) ThrowFailure(why);
    inspect(instance->State());
    if (!instance->End()) ThrowFailure(instance->Failure());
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
