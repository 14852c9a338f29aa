// One instance of a deliverable and the host calls it makes, served from
// memory allocated when it starts. Nothing here allocates, locks or throws
// once Start has returned: Process may run on an audio thread.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/engine/engine.h"

namespace quadfx {

// Runs one deliverable instance through its action routine and answers the host calls it makes
// meanwhile. Start fills the call record and server tables and sends the initialise action;
// Process and End send the later ones, all through Act, which binds the tables around the call.
// Inside a process action audio goes from the caller's input into a pool block, to the operator,
// and from an output block to the caller's output. Breaches, log codes and return values are
// gathered during the call and turned into one failure text afterwards, and the first reason
// stays.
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

// The token handed to the operator as inputRef; it must come back.
constexpr uint32_t InputToken = 0x51465831;

// Gadget records are shared by every instance of a library, and the random
// generator by the whole process: writing the values, seeding and starting
// are one step, so two instances started at once get their own settings.
std::mutex &StartLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::unique_ptr<Instance> Instance::Start(const Operator &op, const InstanceSetup &setup,
                                          std::string *why, bool *silent) {
    if (silent) *silent = false;
    // These early returns come before running_ is set, so the destructor frees the state without
    // sending an exit to an operator that was never started.
    auto fail = [&](const std::string &message) {
        if (why) *why = message;
        return std::unique_ptr<Instance>();
    };
    // The rate is narrowed to 16 bits below; unchecked, 65536 would reach the operator as 0.
    if (setup.sampleRate < 1 || setup.sampleRate > 65535)
        return fail(op.name + " cannot run at " + std::to_string(setup.sampleRate) +
                    " Hz: the rate must lie in 1..65535 Hz");
    if (setup.maxBlockFrames < 1) return fail("an instance needs blocks of at least 1 frame");
    std::unique_ptr<Instance> self(new Instance);
    self->op_ = &op;
    self->maxBlockFrames_ = setup.maxBlockFrames;
    self->firstFrame_ = setup.firstFrame;
    self->info_.sampleRate = static_cast<uint16_t>(setup.sampleRate);
    // The tables hold a raw pointer to this object as their context. That works because the
    // instance lives on the heap and cannot be copied.
    self->server_ = FxBridgeServer{self.get(), GetInfo, GetAudio, FreeAudio, AllocAudio, PutAudio};
    self->sink_ = LoggerSink{self.get(), Log};
    // Sized once here, so the data pointers handed out later stay valid and Take need not
    // allocate.
    for (Block &b : self->pool_) b.frames.resize(setup.maxBlockFrames);
    self->state_ = std::calloc(1, op.instanceSize);
    if (!self->state_) return fail("no memory for an instance of " + op.name);
    self->call_.spanLength = setup.timing.spanLength;
    self->call_.spanRate = setup.timing.spanRate;
    self->call_.inputRef = InputToken;
    self->call_.instance = self->state_;

    int32_t started;
    {
        std::lock_guard<std::mutex> hold(StartLock());
        if (setup.values) WriteGadgets(op, *setup.values);
        if (setup.seed) std::srand(*setup.seed);
        started = self->Act(ActionInitialise);
    }
    self->running_ = true;  // the frame accepts an exit after a failed start
    // A breach of the protocol fails the start even when the operator itself returned 0.
    if (started != 0 || self->hostError_[0]) {
        self->Explain("to start", " (its set-up or design failed, most likely for want of memory)");
        if (why) *why = self->failure_;
        // Must be read before self is destroyed on return: silent means the operator refused, with
        // neither a breach nor a log code to explain it.
        if (silent) *silent = !self->hostError_[0] && !self->logCode_;
        return nullptr;  // the destructor sends the exit
    }
    return self;
}

Instance::~Instance() {
    // The exit action still receives state_ through call_.instance, so it has to run before the
    // memory is freed.
    if (running_) End();
    std::free(state_);
}

bool Instance::End() {
    // A repeated End sends no second exit; it only reports whether a failure is on record.
    if (!running_) return !Failed();
    running_ = false;
    if (Act(ActionExit) != 0) {
        // Exit cannot fail; a deliverable that says it did broke its
        // contract, and its output is not to be trusted.
        if (!Failed()) Explain("to end its instance", " (an exit cannot fail)");
        return false;
    }
    return true;
}

bool Instance::Process(const StereoFrame *in, StereoFrame *out, uint32_t n) {
    if (Failed() || !running_) return false;
    if (n < 1 || n > maxBlockFrames_) {
        Fail("the host offered a block of %u frames, outside 1..%u", n, maxBlockFrames_);
        Explain("on a block", "");
        return false;
    }
    in_ = in;
    out_ = out;
    blockFrames_ = n;
    // Taken before the call, so a failure names the block's first frame: with firstFrame_ 48000
    // and two blocks of 4096 done, it is 56192.
    const uint64_t at = firstFrame_ + frames_;
    const int32_t result = Act(ActionProcess);
    in_ = nullptr;
    out_ = nullptr;
    // Success takes a zero result, no breach and exactly one block put back. frames_ advances only
    // then.
    if (result != 0 || hostError_[0] || puts_ != 1) {
        if (result == 0 && !hostError_[0]) Fail("the operator handed back no block");
        char when[64];
        std::snprintf(when, sizeof when, "on the block at frame %llu",
                      static_cast<unsigned long long>(at));
        Explain(when, "");
        return false;
    }
    frames_ += n;
    return true;
}

int32_t Instance::Act(uint16_t action) {
    call_.action = action;
    // The counters are per action, which is how GetAudio and PutAudio hold the operator to one
    // input and one output block per call.
    fetches_ = puts_ = 0;
    const FxBridgeServer *server = fxbridgeBind(&server_);
    const LoggerSink *sink = loggerBind(&sink_);
    const int32_t result = op_->action(&call_);
    // Puts back whatever was bound on this thread before, so a call made while another server is
    // bound leaves that one in place.
    fxbridgeBind(server);
    loggerBind(sink);
    // No block outlives the call that handed it out; what the operator kept
    // is taken back, so a leaking operator cannot exhaust the pool.
    for (Block &b : pool_) {
        // PutAudio and FreeAudio clear live, so a block still live here was neither delivered nor
        // released.
        if (b.live) ++unreleased_;
        b.live = false;
    }
    return result;
}

void Instance::Fail(const char *format, ...) {
    // The first breach is kept, since later ones may merely follow from it.
    if (hostError_[0]) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(hostError_, sizeof hostError_, format, args);
    va_end(args);
}

void Instance::Explain(const char *when, const char *silence) {
    if (failure_[0]) return;
    const char *name = op_->name.c_str();
    if (hostError_[0]) {
        std::snprintf(failure_, sizeof failure_, "%s failed %s: %s", name, when, hostError_);
    } else if (logCode_) {
        // ExplainLogCode builds a string; failures are off the audio path's
        // steady state, and the text of a known code is short.
        std::snprintf(failure_, sizeof failure_, "%s failed %s: %s, logged by %s", name, when,
                      ExplainLogCode(logCode_).c_str(), logSource_);
    } else {
        std::snprintf(failure_, sizeof failure_, "%s failed %s without a log code%s", name, when,
                      silence);
    }
}

Instance::Block *Instance::Take(uint32_t frames, bool output) {
    for (Block &b : pool_) {
        if (b.live) continue;
        b.live = true;
        b.output = output;
        // Pointer and count are written afresh at each hand-out, because the operator can alter
        // the record. The samples are not cleared: a reused block still holds old ones.
        b.record.frames = b.frames.data();
        b.record.frameCount = frames;
        return &b;
    }
    Fail("the operator holds more than %u host blocks at once", PoolBlocks);
    return nullptr;
}

Instance::Block *Instance::Live(AudioBlock *block) {
    for (Block &b : pool_)
        if (b.live && &b.record == block) return &b;
    return nullptr;
}

const AudioInfo *Instance::GetInfo(void *context) { return &Of(context).info_; }

AudioBlock *Instance::GetAudio(void *context, uint32_t, uint32_t inputRef, uint32_t) {
    Instance &s = Of(context);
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
    Block *block = s.Take(s.blockFrames_, false);
    if (!block) return nullptr;
    // The operator works on a copy, so the caller's input is not written through this block.
    std::memcpy(block->frames.data(), s.in_, s.blockFrames_ * sizeof(StereoFrame));
    return &block->record;
}

void Instance::FreeAudio(void *context, AudioBlock *block) {
    Instance &s = Of(context);
    Block *held = s.Live(block);
    if (!held) {
        s.Fail("the operator released a block the host does not hold");
        return;
    }
    held->live = false;
}

AudioBlock *Instance::AllocAudio(void *context, uint32_t frameCount, uint32_t frameBytes) {
    Instance &s = Of(context);
    if (!s.out_) {
        s.Fail("the operator asked for an output block before its first block");
        return nullptr;
    }
    if (frameBytes != sizeof(StereoFrame)) {
        s.Fail("the operator asked for frames of %u bytes", frameBytes);
        return nullptr;
    }
    // A shorter block passes here, but PutAudio accepts only the current block's exact length.
    if (frameCount > s.maxBlockFrames_) {
        s.Fail("the operator asked for a block of %u frames", frameCount);
        return nullptr;
    }
    Block *block = s.Take(frameCount, true);
    return block ? &block->record : nullptr;
}

int32_t Instance::PutAudio(void *context, AudioBlock *block, uint32_t) {
    Instance &s = Of(context);
    Block *held = s.Live(block);
    if (!held || !held->output) {
        s.Fail("the operator handed back a block the host did not allocate for output");
        return 1;
    }
    // The count is read back from the record the operator could change, and must match before the
    // copy: for a block of 512, 256 is refused. A refused block stays live, so the operator can
    // still free it; otherwise Act takes it back.
    if (block->frameCount != s.blockFrames_ || s.puts_ > 0) {
        s.Fail("the operator handed back %u frames for a block of %u", block->frameCount,
               s.blockFrames_);
        return 1;
    }
    std::memcpy(s.out_, held->frames.data(), s.blockFrames_ * sizeof(StereoFrame));
    ++s.puts_;
    held->live = false;
    return 0;
}

void Instance::Log(void *context, int32_t, int32_t code, const char *source, uint32_t,
                   const char *) {
    Instance &s = Of(context);
    // Keeps the first nonzero code and its source; a message with code 0 leaves the place open for
    // a later one.
    if (s.logCode_) return;
    s.logCode_ = code;
    // Copied, cut to 47 characters, so the text does not depend on the operator's string staying
    // in memory.
    std::snprintf(s.logSource_, sizeof s.logSource_, "%s", source ? source : "");
}

}  // namespace quadfx
