// The command-line host as a library, on top of the hosting engine and the
// audio files (host/quadfx/audio_file.h): the span of a file, the progress
// bar, the run loop over one file and the batch over many. host/cli/main.cpp
// only parses the command line; tests call these pieces directly.
#ifndef QUADFX_HOST_QUADFX_H
#define QUADFX_HOST_QUADFX_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/operator_api.h"
#include "host/engine/engine.h"
#include "host/quadfx/audio_file.h"

namespace quadfx {

// ---- file span ----------------------------------------------------------------

// Frames [start, end) of a file.
struct FrameRange {
    uint64_t start;
    uint64_t end;
};

// Parses "START:END" against a file of fileFrames frames. Each bound is a
// number of seconds ("1.5") or of samples with the suffix "smp" ("66150smp");
// a bound left out means the file's start or end. Usage error for an empty
// span or one reaching past the file.
FrameRange ParseSpan(const std::string &text, uint32_t sampleRate, uint64_t fileFrames);


// ---- progress ---------------------------------------------------------------

// A progress bar on stderr, drawn only when enabled and the work has lasted
// more than half a second, fitted to the terminal's width. Workers add to
// done; until a total is known (a stream being read) the bar shows no
// percentage. Print writes a line (to stdout unless told) without tearing
// the bar.
class Progress {
public:
    Progress(uint64_t total, bool enabled);
    ~Progress();
    void SetTotal(uint64_t total);
    void Print(const std::string &line, FILE *to = stdout);
    std::atomic<uint64_t> done{0};   // frames (or files) done so far

    // The line drawn for done of total (0: unknown) after elapsed seconds,
    // at most width columns.
    static std::string Line(uint64_t done, uint64_t total, double elapsed, int width);

private:
    void Run();
    void Clear();
    std::atomic<uint64_t> total_;
    bool enabled_;
    bool drawn_ = false;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// ---- running ----------------------------------------------------------------

constexpr uint32_t DefaultBlockFrames = 4096;
constexpr uint32_t MaxBlockFrames = 1u << 20;

struct ProcessOptions {
    uint32_t blockFrames = DefaultBlockFrames;  // frames per opGetAudio block
    std::string span;                // "START:END", empty for the whole file
    double tailSeconds = 0;          // silence appended to the span
    std::optional<uint32_t> seed;    // srand value before the instance starts
    bool dither = true;              // TPDF dither for deep input, else rounding
    Progress *progress = nullptr;    // advanced by frames written, may be null
    const GadgetValues *values = nullptr;  // written into the gadgets as the instance starts
                                           // (under the start lock); null: as they are
};

// How a run lays out the output: frames [0, start) and [restFrom, fileFrames)
// are copied, the instance runs over spanFrames = (end - start) + tailFrames.
// Tail frames that overlap the file's rest are mixed into it.
struct RunPlan {
    FrameRange range;         // the processed part of the file
    uint64_t tailFrames;      // silence fed after the range
    uint64_t spanFrames;      // samples of the instance's span
    uint64_t outputFrames;    // max(file frames, end + tail)
    SpanTiming timing;        // what the OperatorCall carries
};

// Usage error for options that are wrong whatever the file: a block size
// out of range, a tail that is not a number of seconds.
void CheckProcessOptions(const ProcessOptions &options);

// Usage error for a tail that makes the span pass 32 bits; failure for a
// range that does by itself.
RunPlan PlanRun(const InputFile &in, const ProcessOptions &options);

// What an instance that failed to start without a log code most likely
// lacked, as the end of a message: a rate too low for its design (probed
// by starting instances at other rates), else memory.
std::string StartFailureCause(const Operator &op, uint32_t sampleRate);

struct ProcessSummary {
    uint64_t frames = 0;            // frames written
    uint32_t sampleRate = 0;
    uint64_t fullScaleSamples = 0;  // output samples at full scale (clipped)
    uint64_t inputClipped = 0;      // input samples beyond full scale
    double seconds = 0;             // wall time of the run
    std::optional<uint32_t> seed;   // the srand value used, where the output depends on it
};

// Processes IN into OUT with the operator, whose gadgets the caller has
// written. Runs on the calling thread with its own fxbridge and logger
// bindings, so several runs may proceed on several threads. With
// uncommitted, the complete output is handed there instead of committed:
// the caller commits it (or drops it, and nothing is left behind).
ProcessSummary ProcessFile(const Operator &op, const std::string &in, const std::string &out,
                           const ProcessOptions &options, std::unique_ptr<OutputFile> *uncommitted = nullptr);

// Starts an instance of op for a span of spanFrames samples at sampleRate
// (srand(seed) first, when given) with the host functions served on this
// thread as ProcessFile serves them, hands its InstanceState to inspect and
// ends it without feeding it a block. values, when given, are written into
// the gadgets as it starts (under the start lock, so a plug-in's worker
// starting instances at the same time is not disturbed); else the caller
// has written them.
void InspectInstance(const Operator &op, uint32_t sampleRate, uint64_t spanFrames,
                     std::optional<uint32_t> seed, const std::function<void(void *instance)> &inspect,
                     const GadgetValues *values = nullptr);

// ---- many files ---------------------------------------------------------------

struct BatchItem {
    std::string in;   // input path
    std::string out;  // output path
};

// Files processed at once at most, however many asked for.
constexpr unsigned MaxJobs = 256;

struct BatchOptions {
    unsigned jobs = 0;       // files at once; 0: one per core; at most MaxJobs and the files
    bool quiet = false;      // no summaries
    bool progress = false;   // a progress bar over all files
};

// Processes every item, several at once on threads of their own, each
// instance with its own host bindings; the caller has written the gadgets.
// With options.seed set the files run one after the other, each from that
// seed: the random generator is one per process, so parallel instances of a
// random operator would draw from each other's sequence. A file that fails
// is reported on stderr and the others go on. Returns the exit status: 0,
// or the worst of the failures (usage over failure).
int ProcessBatch(const Operator &op, const std::vector<BatchItem> &items, const ProcessOptions &options,
                 const BatchOptions &batch);

// One line: "NAME: F frames, D s at R Hz, C samples at full scale, T s, X x realtime".
std::string FormatSummary(const std::string &name, const ProcessSummary &summary);

}  // namespace quadfx

#endif
