// One plug-in in one standard's test host, behind one face, so that a case
// is written once for LV2, VST3 and CLAP.
#ifndef QUADFX_TESTS_PLUGINS_CONFORMANCE_HARNESS_H
#define QUADFX_TESTS_PLUGINS_CONFORMANCE_HARNESS_H

#include <cstdint>
#include <memory>
#include <string>

#include "plugins/core/core.h"

namespace qtest::conformance {

enum class Standard { Lv2, Vst3, Clap };
const char *NameOf(Standard standard);

// The host's transport for a block.
struct Position {
    bool rolling = false;
    int64_t frame = 0;
};

class Harness {
public:
    virtual ~Harness() = default;
    virtual bool Ok() const = 0;
    // A control's value (plain, in its unit): while inactive at once; while
    // active with the next block, at frame offset of it (LV2: its start).
    virtual void Set(size_t control, double value, uint32_t offset = 0) = 0;
    // offline: the host's offline mode (LV2 freewheel, CLAP render, VST3 kOffline).
    virtual bool Activate(bool offline) = 0;
    virtual void Deactivate() = 0;
    // The standard's reset: CLAP reset; LV2 and VST3 deactivate and activate.
    virtual void Reset() = 0;
    // One block (n <= the largest block); position null: the host says nothing.
    virtual void Process(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n,
                         const Position *position) = 0;
    // What the host does between its audio thread's cycles (LV2: the worker's jobs).
    virtual void Between() {}
    // From the audio thread: the reset CLAP allows there; false where the
    // standard has none.
    virtual bool AudioThreadReset() { return false; }
};

struct HarnessSetup {
    double rate = 48000;
    uint32_t maxBlock = 8192;
    bool unload = false;  // unload the standard's module when the harness goes
};

std::unique_ptr<Harness> MakeHarness(Standard standard, const std::string &name, const HarnessSetup &setup = {});

// The plug-in's description, from the deliverable.
quadfx::plugin::PluginDescription Describe(const std::string &name);

}  // namespace qtest::conformance

#endif
