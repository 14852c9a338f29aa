#include "host/binaural/sofa_file.h"

#include <fcntl.h>
#include <mysofa.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace quadfx {

void RefuseSofa(const std::string &path, const std::string &why) {
    throw SofaError(path + ": cannot use this SOFA file: " + why);
}

namespace {

const char *SofaErrorText(int err) {
    switch (err) {
    case MYSOFA_INVALID_FORMAT: return "damaged, or not a SOFA file";
    case MYSOFA_UNSUPPORTED_FORMAT: return "a SOFA layout libmysofa does not support";
    case MYSOFA_NO_MEMORY: return "out of memory";
    case MYSOFA_READ_ERROR: return "read error";
    case MYSOFA_INVALID_ATTRIBUTES: return "invalid attributes";
    case MYSOFA_INVALID_DIMENSIONS: return "invalid dimensions";
    case MYSOFA_INVALID_DIMENSION_LIST: return "invalid dimension list";
    case MYSOFA_INVALID_COORDINATE_TYPE: return "invalid coordinate type";
    case MYSOFA_ONLY_EMITTER_WITH_ECI_SUPPORTED: return "unsupported emitter coordinates";
    case MYSOFA_ONLY_DELAYS_WITH_IR_OR_MR_SUPPORTED: return "unsupported delays";
    case MYSOFA_ONLY_THE_SAME_SAMPLING_RATE_SUPPORTED: return "more than one sample rate";
    case MYSOFA_RECEIVERS_WITH_RCI_SUPPORTED:
    case MYSOFA_RECEIVERS_WITH_CARTESIAN_SUPPORTED:
    case MYSOFA_INVALID_RECEIVER_POSITIONS: return "unsupported receiver positions";
    case MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED: return "unsupported source positions";
    default: return "damaged or unsupported";
    }
}

// libmysofa's loader is not thread-safe; it runs only at set-up, under this lock.
std::mutex &LibraryLock() {
    static std::mutex lock;
    return lock;
}

struct LoadedSofa {
    MYSOFA_HRTF *hrtf = nullptr;
    ~LoadedSofa() {
        if (hrtf) mysofa_free(hrtf);
    }
};

std::vector<float> Values(const MYSOFA_ARRAY &array) { return {array.values, array.values + array.elements}; }

// The file through libmysofa: loaded, checked, positions made Cartesian and
// straight ahead at unit energy per ear, as libmysofa normalises.
SofaMeasurements Parse(const std::string &path) {
    std::lock_guard<std::mutex> guard(LibraryLock());
    LoadedSofa file;
    int err = 0;
    file.hrtf = mysofa_load(path.c_str(), &err);
    // Below the library's own codes lie errno values from opening the file.
    if (!file.hrtf || err != MYSOFA_OK)
        RefuseSofa(path, err > 0 && err < MYSOFA_INVALID_FORMAT ? std::strerror(err) : SofaErrorText(err));
    err = mysofa_check(file.hrtf);
    if (err != MYSOFA_OK) RefuseSofa(path, SofaErrorText(err));
    MYSOFA_HRTF &h = *file.hrtf;
    if (h.R != 2) RefuseSofa(path, "not two ears");
    if (h.N == 0 || h.M == 0 || h.DataIR.elements != h.M * h.R * h.N || h.SourcePosition.elements != 3 * h.M ||
        h.DataSamplingRate.elements < 1)
        RefuseSofa(path, "invalid dimensions");
    const float rate = h.DataSamplingRate.values[0];
    if (!(rate >= 1000 && rate <= 768000)) RefuseSofa(path, "an invalid sample rate");
    mysofa_tocartesian(file.hrtf);
    mysofa_loudness(file.hrtf);
    SofaMeasurements m;
    m.measurements = h.M;
    m.taps = h.N;
    m.rate = rate;
    m.positions = Values(h.SourcePosition);
    m.delays = Values(h.DataDelay);
    m.responses = Values(h.DataIR);
    return m;
}

// Files larger than this are read by libmysofa each time: a kept copy
// would take three times their size on disk.
constexpr uintmax_t LargestKept = 64u << 20;

// The whole of path, if it can be read and holds at most largest bytes.
bool ReadBytes(const std::string &path, uintmax_t largest, std::string *bytes) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > largest) return false;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bytes->resize(static_cast<size_t>(size));
    const bool whole = std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size() && std::fgetc(f) == EOF;
    std::fclose(f);
    return whole;
}

// An entry: this header, the source file's bytes, then the measurements'
// positions, delays and responses as floats, in this machine's byte order.
struct EntryHeader {
    char magic[8];           // "qfxsofa" and a NUL
    uint32_t format;         // EntryFormat
    uint32_t byteOrder;      // 0x01020304 as this machine writes it
    int32_t library[3];      // libmysofa's version: its parsing and normalising made the values
    uint32_t measurements, taps, delays;
    float rate;
    uint64_t sourceBytes;
};
constexpr uint32_t EntryFormat = 1;

EntryHeader HeaderFor(const SofaMeasurements &m, size_t sourceBytes) {
    EntryHeader h{};
    std::memcpy(h.magic, "qfxsofa", 8);
    h.format = EntryFormat;
    h.byteOrder = 0x01020304;
    mysofa_getversion(&h.library[0], &h.library[1], &h.library[2]);
    h.measurements = m.measurements;
    h.taps = m.taps;
    h.delays = static_cast<uint32_t>(m.delays.size());
    h.rate = m.rate;
    h.sourceBytes = sourceBytes;
    return h;
}

std::string EntryPath(const std::string &dir, const std::string &bytes) {
    char name[40];
    std::snprintf(name, sizeof name, "sofa-%016zx.prepared", std::hash<std::string_view>{}(bytes));
    return dir + "/" + name;
}

// The measurements kept in entry for a file of exactly these bytes.
bool ReadEntry(const std::string &entry, const std::string &bytes, SofaMeasurements *m) {
    std::string kept;
    if (!ReadBytes(entry, 4 * LargestKept, &kept) || kept.size() < sizeof(EntryHeader)) return false;
    EntryHeader h;
    std::memcpy(&h, kept.data(), sizeof h);
    EntryHeader expected = HeaderFor(SofaMeasurements{}, bytes.size());
    if (std::memcmp(h.magic, expected.magic, sizeof h.magic) != 0 || h.format != expected.format ||
        h.byteOrder != expected.byteOrder || std::memcmp(h.library, expected.library, sizeof h.library) != 0 ||
        h.sourceBytes != bytes.size() || h.measurements > kept.size() || h.taps > kept.size() ||
        h.delays > kept.size())
        return false;
    const uint64_t positions = 3ull * h.measurements, responses = 2ull * h.measurements * h.taps;
    if (kept.size() != sizeof h + bytes.size() + 4 * (positions + h.delays + responses)) return false;
    if (std::memcmp(kept.data() + sizeof h, bytes.data(), bytes.size()) != 0) return false;
    const char *at = kept.data() + sizeof h + bytes.size();
    auto take = [&at](std::vector<float> &v, uint64_t n) {
        v.resize(n);
        std::memcpy(v.data(), at, n * sizeof(float));
        at += n * sizeof(float);
    };
    m->measurements = h.measurements;
    m->taps = h.taps;
    m->rate = h.rate;
    take(m->positions, positions);
    take(m->delays, h.delays);
    take(m->responses, responses);
    return true;
}

// Written whole under a temporary name, then renamed into place, so a
// reader sees the old entry or the new one; any failure leaves none.
void WriteEntry(const std::string &dir, const std::string &entry, const std::string &bytes,
                const SofaMeasurements &m) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::string temporary = dir + "/.sofa-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return;
    const EntryHeader h = HeaderFor(m, bytes.size());
    bool written = true;
    auto put = [&](const void *data, size_t n) {
        const char *p = static_cast<const char *>(data);
        while (written && n > 0) {
            const ssize_t done = write(fd, p, n);
            if (done <= 0) written = false;
            else p += done, n -= static_cast<size_t>(done);
        }
    };
    put(&h, sizeof h);
    put(bytes.data(), bytes.size());
    put(m.positions.data(), m.positions.size() * sizeof(float));
    put(m.delays.data(), m.delays.size() * sizeof(float));
    put(m.responses.data(), m.responses.size() * sizeof(float));
    written = close(fd) == 0 && written;
    if (!written || std::rename(temporary.c_str(), entry.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace

std::string SofaCacheDir() {
    const char *cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/quadfx";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/quadfx";
    return "";
}

SofaMeasurements ReadSofa(const std::string &path) {
    const std::string dir = SofaCacheDir();
    std::string bytes;
    if (dir.empty() || !ReadBytes(path, LargestKept, &bytes)) return Parse(path);
    const std::string entry = EntryPath(dir, bytes);
    SofaMeasurements m;
    if (ReadEntry(entry, bytes, &m)) return m;
    m = Parse(path);
    // Kept only if the file did not change while libmysofa read it.
    std::string after;
    if (ReadBytes(path, LargestKept, &after) && after == bytes) WriteEntry(dir, entry, bytes, m);
    return m;
}

}  // namespace quadfx
