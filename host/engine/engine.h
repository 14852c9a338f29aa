// The hosting engine: everything a host program needs to run a deliverable
// through its two entry points, with no command-line or file code in it.
// Loading a deliverable and reading its descriptor and gadgets without
// trusting them, the user's settings, the span fields of an OperatorCall, and
// Instance, which starts one instance and serves every host call it makes
// (libfxbridge.so, liblogger.so) from memory prepared when it starts. quadfx,
// the plug-in adapter and the tests share it.
#ifndef QUADFX_HOST_ENGINE_H
#define QUADFX_HOST_ENGINE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/host_bridge.h"
#include "api/operator_api.h"

namespace quadfx {

// ---- errors -----------------------------------------------------------------

enum ExitStatus : int {
    ExitOk = 0,
    ExitFailure = 1,  // a file, the system or the operator failed
    ExitUsage = 2,    // the command line asks for something impossible
};

// Every error the host reports: one line of text and the status it exits with.
class HostError : public std::runtime_error {
public:
    HostError(ExitStatus status, const std::string &message)
        : std::runtime_error(message), status(status) {}
    ExitStatus status;  // ExitFailure or ExitUsage
};

[[noreturn]] void ThrowUsage(const std::string &message);
[[noreturn]] void ThrowFailure(const std::string &message);

// s with ASCII letters in lower case; labels, entries and extensions
// compare this way, other bytes (UTF-8) as they are.
std::string LowerAscii(std::string s);

// ---- operators --------------------------------------------------------------

// Limits a host keeps against a broken deliverable.
constexpr unsigned MaxDescriptorWords = 64;             // words read at most
constexpr uint32_t MaxInstanceSize = 64u * 1024 * 1024;  // bytes of InstanceState
constexpr unsigned MaxChoiceEntries = 64;               // entry ids read at most

// One gadget as read from its record at load time.
struct Gadget {
    unsigned slot = 0;                // 1..4
    uint16_t kind = 0;                // GadgetChoice or GadgetSlider
    uint16_t labelId = 0;             // catalogue id of the label
    uint32_t unitId = 0;              // catalogue id of a slider's unit; 0 for a choice
    int32_t minimum = 0;              // smallest value (0 for a choice)
    int32_t maximum = 0;              // largest value (a choice's last index)
    int32_t defaultValue = 0;         // the record's current value when loaded
    std::vector<uint32_t> entryIds;   // a choice's entry ids, in display order
    void *record = nullptr;           // the deliverable's record; current is written here
};

// A loaded deliverable. The library stays loaded while this lives.
struct Operator {
    std::string name;                    // file name without ".so"
    std::string path;                    // the file loaded
    void *handle = nullptr;              // dlopen handle
    OperatorActionFn action = nullptr;   // the action routine of the descriptor
    std::string version;                 // the version text
    uint32_t instanceSize = 0;           // bytes of InstanceState per instance
    std::vector<Gadget> gadgets;         // the used slots, in slot order

    Operator() = default;
    Operator(const Operator &) = delete;
    Operator &operator=(const Operator &) = delete;
    ~Operator();
};

// The plug-in folder beside the executable: <exe dir>/../lib/quadfx (the
// build tree and an install with lib as its library folder), else the
// install's own library folder.
std::string DefaultPluginDir();

// Deliverable names found in a folder (NAME.so, not lib*.so), sorted.
std::vector<std::string> OperatorNames(const std::string &pluginDir);

// Loads a deliverable by plain name (looked up as pluginDir/NAME.so) or by a
// path to a .so file, and reads its descriptor defensively. Usage error for
// an unknown name, failure for a file that will not load or a broken
// descriptor.
std::unique_ptr<Operator> LoadOperator(const std::string &nameOrPath, const std::string &pluginDir);

// The catalogue text of an id, or "#id" when the catalogue has none.
std::string CatalogueOrId(uint32_t id);

// "1.1 2018/09/13" out of an RCS-style version text; the whole text otherwise.
std::string ShortVersion(const std::string &version);

// The text of `quadfx info`: every gadget with label, unit, range or
// entries, and default.
std::string DescribeOperator(const Operator &op);

// ---- settings ---------------------------------------------------------------

// One value per gadget, in the order of Operator::gadgets.
using GadgetValues = std::vector<int32_t>;

GadgetValues DefaultValues(const Operator &op);

// Applies "NAME=VALUE": NAME is a label (ASCII case-insensitive) or a slot
// number; VALUE is read by the typed-value grammar (typed_value.h) the
// plug-ins read typed text with: "200", "200 ms", "0.2 s", an entry's text
// or its index. Usage error otherwise.
void ApplySetting(const Operator &op, GadgetValues &values, const std::string &assignment);

// Writes the values into the deliverable's gadget records. Instances read
// them when they start; they are shared by every instance of the library,
// so a host that starts instances with different values on several threads
// goes through Instance::Start, which writes and starts under one lock.
void WriteGadgets(const Operator &op, const GadgetValues &values);

// ---- span timing ------------------------------------------------------------

// The span fields of an OperatorCall.
struct SpanTiming {
    uint32_t spanLength;  // in 1/spanRate seconds
    uint16_t spanRate;    // spanLength units per second
};

// A (spanLength, spanRate) for which the operators' span formula gives
// exactly `frames` samples at sampleRate; none when frames exceeds 32 bits.
std::optional<SpanTiming> ChooseSpan(uint64_t frames, uint32_t sampleRate);

// The text of an operator log code, "code 118 (no memory for ...)".
std::string ExplainLogCode(int32_t code);

// ---- instances --------------------------------------------------------------

// What an instance is started with.
struct InstanceSetup {
    uint32_t sampleRate = 0;               // 1..65535 Hz, what opGetAudioInfo reports
    SpanTiming timing{};                   // the span the instance counts
    uint32_t maxBlockFrames = 4096;        // the largest block Process is given
    std::optional<uint32_t> seed;          // srand value just before it starts
    const GadgetValues *values = nullptr;  // written into the gadgets first; null: as they are
    uint64_t firstFrame = 0;               // frame numbers in failure texts count from here
};

// One instance of a deliverable. Start allocates everything the host side
// needs; Process then serves opGetAudio, opAllocAudio, opPutAudio,
// opFreeAudio and loggerMessage from that memory, binding them on the
// calling thread for the length of the call, so it allocates nothing, takes
// no lock and makes no system call of its own: it may run on an audio
// thread, and instances on different threads never see each other's audio.
class Instance {
public:
    // Starts an instance (action 1). On failure returns null with the reason
    // in *why ("quadverb failed to start: code 118 (...), logged by
    // src\quadverb"), and *silent true when the operator refused without a
    // log code and without breaking the protocol: the host may look further.
    static std::unique_ptr<Instance> Start(const Operator &op, const InstanceSetup &setup,
                                           std::string *why, bool *silent = nullptr);
    ~Instance();  // ends the instance if End was not called
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // One block (action 3): n frames, 1..maxBlockFrames, in to out (they may
    // be the same memory). False when the operator failed or broke the
    // protocol; Failure() then says why and the instance takes no more blocks.
    bool Process(const StereoFrame *in, StereoFrame *out, uint32_t n);

    // Ends the instance (action 2); false when the operator says it failed.
    bool End();

    // The reason of the first failure, "" while there is none.
    const char *Failure() const { return failure_; }
    bool Failed() const { return failure_[0] != '\0'; }
    void *State() const { return state_; }            // the InstanceState
    uint64_t UnreleasedBlocks() const { return unreleased_; }  // blocks the operator kept

private:
    Instance() = default;

    // A host block; the operator sees &record.
    struct Block {
        AudioBlock record{};
        bool output = false;
        bool live = false;               // handed out in the current call
        std::vector<StereoFrame> frames; // capacity maxBlockFrames, sized once
    };
    static constexpr unsigned PoolBlocks = 4;  // more than a well-behaved call holds

    static Instance &Of(void *context) { return *static_cast<Instance *>(context); }
    static const AudioInfo *GetInfo(void *context);
    static AudioBlock *GetAudio(void *context, uint32_t, uint32_t inputRef, uint32_t);
    static void FreeAudio(void *context, AudioBlock *block);
    static AudioBlock *AllocAudio(void *context, uint32_t frameCount, uint32_t frameBytes);
    static int32_t PutAudio(void *context, AudioBlock *block, uint32_t);
    static void Log(void *context, int32_t level, int32_t code, const char *source, uint32_t,
                    const char *);

    Block *Take(uint32_t frames, bool output);
    Block *Live(AudioBlock *block);
    void Fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
    int32_t Act(uint16_t action);
    // The operator's failure in one line: the host's reason, else its first
    // log code, else `silence`.
    void Explain(const char *when, const char *silence);

    const Operator *op_ = nullptr;
    uint32_t maxBlockFrames_ = 0;
    uint64_t firstFrame_ = 0;
    AudioInfo info_{};
    FxBridgeServer server_{};
    LoggerSink sink_{};
    OperatorCall call_{};
    void *state_ = nullptr;             // calloc'ed InstanceState
    bool running_ = false;              // started and not yet ended
    Block pool_[PoolBlocks];
    const StereoFrame *in_ = nullptr;   // the current block's input
    StereoFrame *out_ = nullptr;        // where its output goes
    uint32_t blockFrames_ = 0;          // frames of the current block
    unsigned fetches_ = 0;              // opGetAudio calls in the current action
    unsigned puts_ = 0;                 // blocks taken in the current action
    uint64_t frames_ = 0;               // frames processed so far
    uint64_t unreleased_ = 0;
    int32_t logCode_ = 0;               // the first code logged, 0 for none
    char logSource_[48] = "";           // its source literal
    char hostError_[200] = "";          // the first breach of the protocol
    char failure_[320] = "";            // the whole reason
};

}  // namespace quadfx

#endif
