// A small LV2 host for tests: loads one plug-in of the build's quadfx.lv2
// in-process, offers urid:map, work:schedule, log:log and options with
// bufsz:maxBlockLength, sends time:Position events and a window's
// watching events, gives a window the instance and its extension data, and keeps the audio
// thread's part (run and the worker's answers) apart from the worker's, so
// that a test can watch exactly what an audio thread executes.
#ifndef QUADFX_TESTS_PLUGINS_LV2_TEST_HOST_H
#define QUADFX_TESTS_PLUGINS_LV2_TEST_HOST_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qtest::lv2 {

struct HostSetup {
    double rate = 48000;
    uint32_t maxBlock = 4096;  // offered as bufsz:maxBlockLength
    bool worker = true;        // offer work:schedule
    bool unfilledFeature = false;  // also list a feature whose URI points at unreadable memory
    bool activate = true;      // activate at once (else: Activate())
    bool unload = false;       // unload the module at the end (the last host holding it)
};

class TestHost {
public:
    // Instantiates urn:quadfx:NAME from the build tree's bundle and
    // activates it. Ok() tells whether that worked.
    TestHost(const std::string &name, const HostSetup &setup = {});
    ~TestHost();
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    bool Ok() const;
    std::string Error() const;

    // activate() and deactivate(); the control ports keep their values.
    void Activate();
    void Deactivate();
    // The freewheel port: the host renders faster than real time.
    void SetFreewheel(bool on);

    // The controls after the fixed ports, by symbol; -1 when there is none.
    int Control(const std::string &symbol) const;
    void SetControl(int control, float value);
    void SetControl(const std::string &symbol, float value);

    // A time:Position event at the first frame of the next cycle.
    void SendPosition(int64_t frame, bool rolling);
    // A window's watching event (lv2_window_link.h) at the first frame of the next cycle.
    void SendWatching();
    // An event at the first frame of the next cycle, after those above: an
    // atom's bytes, header first. Those past the size its header declares
    // go past the sequence's end (left there as by a careless host).
    void SendAtom(const std::vector<uint8_t> &bytes);

    // What a window in the process gets: the instance (instance-access)
    // and the plug-in's extension data (data-access).
    void *Instance() const;
    const void *ExtensionData(const char *uri) const;
    const void *(*ExtensionDataFunction() const)(const char *uri);  // the descriptor's, as data-access hands it on
    // The host's urid:map feature, for a window it instantiates.
    const void *UridMapFeature() const;

    // One host cycle: the audio thread's part, then the worker's.
    void Cycle(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n);
    // The audio thread's part: answers the worker gave since the last cycle,
    // then run().
    void RunAudio(const float *inLeft, const float *inRight, float *outLeft, float *outRight, uint32_t n);
    // The worker's part: every job scheduled so far.
    void RunWorker();

    // A whole stereo signal through the plug-in in cycles of `block` frames.
    void Process(const std::vector<float> &left, const std::vector<float> &right,
                 std::vector<float> &outLeft, std::vector<float> &outRight, uint32_t block);

    float Latency() const;                       // the latency port after the last run
    std::array<float, 5> MeasuredSums() const;   // the measured sums' ports after the last run
    float Playhead() const;                      // the playhead port after the last run
    const std::vector<std::string> &Log() const;  // the plug-in's log lines

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The build tree's bundle folder.
std::string BundleDir();

}  // namespace qtest::lv2

#endif
