// What the headphone monitor takes from a SOFA file: its measurements as
// libmysofa reads them (checked, positions Cartesian, loudness-normalised).
//
// libmysofa spends about 75 ms parsing the 1.1 MB set it ships (its chunk
// reader takes four integer divisions a byte), the monitor's whole start-up
// on a short file. So the first read of a file keeps these measurements in
// the user's cache directory ($XDG_CACHE_HOME/quadfx, else ~/.cache/quadfx),
// beside a copy of the file's bytes, and a later read of a file with exactly
// those bytes, by the same libmysofa version, takes the directions it needs
// from there in a few milliseconds: the same values, bit for bit. A file libmysofa refuses is
// never kept, so it is refused as before; a cache entry that is missing,
// damaged or for other bytes is passed over (and replaced); a cache
// directory that cannot be written costs only the speed. The build prepares
// the entry of the default set (PrepareSofa), read when the user's cache
// has none under the same checks, so even a first run takes no parse.
#ifndef QUADFX_BINAURAL_SOFA_FILE_H
#define QUADFX_BINAURAL_SOFA_FILE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quadfx {

// A SOFA file that cannot be used; what() is one line naming the file.
class SofaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws SofaError naming path and why.
[[noreturn]] void RefuseSofa(const std::string &path, const std::string &why);

// The measurements of a file nearest some horizontal directions.
struct SofaMeasurements {
    uint32_t measurements = 0;            // M, directions in the file
    uint32_t taps = 0;                    // N, samples of each response
    float rate = 0;                       // the responses' sample rate (Data.SamplingRate)
    std::vector<float> delays;            // Data.Delay: none, one per ear, or one per direction and ear
    std::vector<uint32_t> nearest;        // per direction asked for, the measurement nearest it
    std::vector<float> responses;         // per direction asked for, its measurement's 2 x N (ear by ear)
};

// The measurements of path nearest (largest cosine; the first of equals)
// the horizontal directions at these azimuths (degrees, left positive).
// path has two receivers, at least one direction and one tap, and a rate
// from 1000 to 768000 Hz; SofaError otherwise. Thread-safe (libmysofa is
// called under a lock).
SofaMeasurements ReadSofa(const std::string &path, const std::vector<double> &azimuths);

// The directory the measurements are kept in; empty where none can be named.
std::string SofaCacheDir();

// Writes into dir (made if missing) the entry a first read of path would
// keep in the user's cache: for the build to ship beside the renderer.
// SofaError if path cannot be used or the entry cannot be written.
void PrepareSofa(const std::string &path, const std::string &dir);

}  // namespace quadfx

#endif
