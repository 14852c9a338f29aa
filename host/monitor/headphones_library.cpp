// libquadfx_headphones.so: the headphone monitor behind the C-style entry
// of headphones_library.h.
#include "host/monitor/headphones_library.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "host/binaural/binaural.h"

namespace quadfx {

// Wraps a headphone monitor in an opaque handle and hands out a table of plain functions to work
// it. A caller gets the table from the exported entry, opens a handle, reads its latency,
// processes blocks through it and closes it once at the end.
struct HeadphoneMonitorHandle {
    HeadphoneMonitor monitor;
};

namespace {

void SayWhy(const char *why, char *error, size_t errorSize) {
    // With a size of 0 nothing is written; a longer message is cut to fit, its terminator
    // included.
    if (errorSize) std::snprintf(error, errorSize, "%s", why);
}

HeadphoneMonitorHandle *Open(const char *sofa, uint32_t sampleRate, bool active, size_t minPartition, char *error,
                        size_t errorSize) {
    // No exception leaves through the function table: each becomes a null handle and a message.
    try {
        const SpeakerResponses responses = LoadSpeakerResponses(sofa, sampleRate);
        // The caller's minimum only raises the partition: 1024 against a default of 256 gives
        // 1024.
        const size_t partition = std::max(minPartition, EarConvolver::DefaultPartition(responses.length));
        // A file's monitor: where a response fits in one partition, blocks as
        // long as its FFT allows.
        return new HeadphoneMonitorHandle{HeadphoneMonitor(responses, active ? Steering::Active : Steering::Passive,
                                                           partition, VectorIsaChosen(), BlockLength::Longest)};
    } catch (const std::exception &e) {
        SayWhy(e.what(), error, errorSize);
    } catch (...) {
        SayWhy("the headphone monitor could not be set up", error, errorSize);
    }
    return nullptr;
}

uint32_t Latency(const HeadphoneMonitorHandle *m) { return m->monitor.Latency(); }

void Process(HeadphoneMonitorHandle *m, const double *lt, const double *rt, size_t n, double *left, double *right) {
    m->monitor.Process(lt, rt, n, left, right);
}

void Close(HeadphoneMonitorHandle *m) { delete m; }

// Filled by position, so the order must match the fields of HeadphonesLibrary.
const HeadphonesLibrary kLibrary = {DefaultSofaPath, Open, Latency, Process, Close};

}  // namespace

}  // namespace quadfx

// C linkage keeps the name unmangled, so dlsym can find it.
extern "C" __attribute__((visibility("default"))) const quadfx::HeadphonesLibrary *QuadfxHeadphonesLibrary() {
    return &quadfx::kLibrary;
}
