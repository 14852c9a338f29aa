// Inside the monitor folder only: the headphone renderer (host/binaural,
// with libmysofa, FFTW and libsoxr) lives in its own shared library,
// libquadfx_headphones.so, so that only `quadfx decode --headphones` loads
// them. Its entry is C-style: plain types, no exception crosses it.
#ifndef QUADFX_HEADPHONES_LIBRARY_H
#define QUADFX_HEADPHONES_LIBRARY_H

#include <cstddef>
#include <cstdint>

namespace quadfx {

struct HeadphoneMonitorHandle;  // a HeadphoneMonitor, inside the library

// The headphone monitor as the library serves it.
struct HeadphonesLibrary {
    // The SOFA file used when none is named.
    const char *(*defaultSofa)();
    // A monitor of the responses in the SOFA file `sofa` at sampleRate,
    // steered (active) or not, with partitions of at least minPartition
    // frames and blocks as long as they allow (BlockLength::Longest); null
    // on failure, with one line saying why in error (errorSize bytes,
    // terminated).
    HeadphoneMonitorHandle *(*open)(const char *sofa, uint32_t sampleRate, bool active, size_t minPartition,
                               char *error, size_t errorSize);
    // Frames by which the ears lag the input.
    uint32_t (*latency)(const HeadphoneMonitorHandle *monitor);
    // n frames of lt and rt (16-bit sample scale) into left and right.
    void (*process)(HeadphoneMonitorHandle *monitor, const double *lt, const double *rt, size_t n, double *left,
                    double *right);
    void (*close)(HeadphoneMonitorHandle *monitor);
};

// The library's file name (in the folder of libfxbridge.so) and its one
// exported symbol, a function returning its HeadphonesLibrary.
constexpr const char *kHeadphonesLibraryFile = "libquadfx_headphones.so";
constexpr const char *kHeadphonesLibraryEntry = "QuadfxHeadphonesLibrary";
using HeadphonesLibraryEntry = const HeadphonesLibrary *(*)();

}  // namespace quadfx

#endif
