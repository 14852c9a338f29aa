#include "host/binaural/sofa_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <mysofa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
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

// The measurement whose direction lies nearest (largest cosine) to the
// horizontal direction at azimuth degrees; the first of equals.
uint32_t NearestMeasurement(const float *positions, uint32_t measurements, double azimuth) {
    const double a = azimuth * M_PI / 180, x = std::cos(a), y = std::sin(a);
    uint32_t best = 0;
    double bestCosine = -2;
    for (uint32_t m = 0; m < measurements; ++m) {
        const float *p = positions + 3 * m;
        const double norm = std::sqrt(double{p[0]} * p[0] + double{p[1]} * p[1] + double{p[2]} * p[2]);
        if (!(norm > 0)) continue;
        const double cosine = (p[0] * x + p[1] * y) / norm;
        if (cosine > bestCosine) {
            bestCosine = cosine;
            best = m;
        }
    }
    return best;
}

// Everything but the responses of the measurements nearest azimuths: those
// come from take(m, out), 2 x N floats.
template <typename Take>
bool Choose(SofaMeasurements &m, const float *positions, const std::vector<double> &azimuths, Take &&take) {
    m.nearest.clear();
    m.responses.resize(azimuths.size() * 2 * size_t{m.taps});
    for (size_t k = 0; k < azimuths.size(); ++k) {
        m.nearest.push_back(NearestMeasurement(positions, m.measurements, azimuths[k]));
        if (!take(m.nearest.back(), m.responses.data() + k * 2 * m.taps)) return false;
    }
    return true;
}

// The whole record, to keep.
struct FullRecord {
    std::vector<float> positions, delays, responses;
};

// The file through libmysofa: loaded, checked, positions made Cartesian and
// straight ahead at unit energy per ear, as libmysofa normalises; the whole
// record too, where full is not null.
SofaMeasurements Parse(const std::string &path, const std::vector<double> &azimuths, FullRecord *full) {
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
    m.delays.assign(h.DataDelay.values, h.DataDelay.values + h.DataDelay.elements);
    const float *ir = h.DataIR.values;
    const size_t size = 2 * size_t{h.N};
    Choose(m, h.SourcePosition.values, azimuths, [&](uint32_t k, float *out) {
        std::copy(ir + k * size, ir + (k + 1) * size, out);
        return true;
    });
    if (full) {
        full->positions.assign(h.SourcePosition.values, h.SourcePosition.values + h.SourcePosition.elements);
        full->delays = m.delays;
        full->responses.assign(ir, ir + h.DataIR.elements);
    }
    return m;
}

// Files larger than this are read by libmysofa each time: a kept copy
// would take three times their size on disk.
constexpr uintmax_t LargestKept = 64u << 20;

// A file's bytes, in a buffer left uninitialised until read.
struct FileBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    bool operator==(const FileBytes &other) const {
        return size == other.size && std::memcmp(data.get(), other.data.get(), size) == 0;
    }
};

// The whole of path, if it can be read and holds at most largest bytes.
bool ReadBytes(const std::string &path, uintmax_t largest, FileBytes *bytes) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size > largest) return false;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    bytes->size = static_cast<size_t>(size);
    bytes->data.reset(new char[std::max<size_t>(bytes->size, 1)]);
    const bool whole = std::fread(bytes->data.get(), 1, bytes->size, f) == bytes->size && std::fgetc(f) == EOF;
    std::fclose(f);
    return whole;
}

// An entry: this header, the source file's bytes (zeros after them to a
// multiple of 8, so the floats lie aligned), then the measurements'
// positions and delays as floats, a checksum of each measurement's
// responses, a checksum of all the bytes before it, and the responses as
// floats; numbers in this machine's byte order.
struct EntryHeader {
    char magic[8];           // "qfxsofa" and a NUL
    uint32_t format;         // EntryFormat
    uint32_t byteOrder;      // 0x01020304 as this machine writes it
    int32_t library[3];      // libmysofa's version: its parsing and normalising made the values
    uint32_t measurements, taps, delays;
    float rate;
    uint64_t sourceBytes;
};
constexpr uint32_t EntryFormat = 3;
static_assert(sizeof(EntryHeader) % 8 == 0);

size_t Padded(size_t bytes) { return (bytes + 7) / 8 * 8; }

EntryHeader HeaderFor(uint32_t measurements, uint32_t taps, uint32_t delays, float rate, size_t sourceBytes) {
    EntryHeader h;
    std::memset(&h, 0, sizeof h);  // the padding too: the bytes written are all defined
    std::memcpy(h.magic, "qfxsofa", 8);
    h.format = EntryFormat;
    h.byteOrder = 0x01020304;
    mysofa_getversion(&h.library[0], &h.library[1], &h.library[2]);
    h.measurements = measurements;
    h.taps = taps;
    h.delays = delays;
    h.rate = rate;
    h.sourceBytes = sourceBytes;
    return h;
}

// The entry's file name, the same in the user's cache and where the build put it.
std::string EntryName(const FileBytes &bytes) {
    char name[40];
    std::snprintf(name, sizeof name, "sofa-%016zx.prepared",
                  std::hash<std::string_view>{}(std::string_view(bytes.data.get(), bytes.size)));
    return name;
}

uint64_t Checksum(const char *data, size_t size) { return std::hash<std::string_view>{}(std::string_view(data, size)); }

// The measurements kept in entry for a file of exactly these bytes: all
// but the responses in one read, then those of the directions asked for,
// each checked against its checksum, so a damaged value is never served.
// Only a regular file is opened (a FIFO there would block the run).
bool ReadEntry(const std::string &entry, const FileBytes &bytes, const std::vector<double> &azimuths,
               SofaMeasurements *m) {
    const int fd = open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    auto readAt = [&](void *out, size_t n, uint64_t at) {
        for (size_t done = 0; done < n;) {
            const ssize_t got = pread(fd, static_cast<char *>(out) + done, n - done, static_cast<off_t>(at + done));
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    };
    struct stat info;
    EntryHeader h;
    const EntryHeader expected = HeaderFor(0, 0, 0, 0, bytes.size);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !readAt(&h, sizeof h, 0) ||
        std::memcmp(h.magic, expected.magic, sizeof h.magic) != 0 || h.format != expected.format ||
        h.byteOrder != expected.byteOrder || std::memcmp(h.library, expected.library, sizeof h.library) != 0 ||
        h.sourceBytes != bytes.size || h.measurements > LargestKept || h.taps > LargestKept || h.delays > LargestKept)
        return false;
    const uint64_t positions = 3ull * h.measurements, response = sizeof(float) * 2ull * h.taps;
    const uint64_t values = sizeof h + Padded(bytes.size), sums = values + sizeof(float) * (positions + h.delays);
    const uint64_t responses = sums + sizeof(uint64_t) * (h.measurements + 1);
    if (static_cast<uint64_t>(info.st_size) != responses + h.measurements * response) return false;
    // The header, the copy of the file's bytes, its padding, the positions,
    // the delays, the responses' checksums and the checksum of all these.
    std::unique_ptr<char[]> head(new char[responses]);
    std::memcpy(head.get(), &h, sizeof h);
    uint64_t headSum;
    if (!readAt(head.get() + sizeof h, responses - sizeof h, sizeof h) ||
        std::memcmp(head.get() + sizeof h, bytes.data.get(), bytes.size) != 0)
        return false;
    std::memcpy(&headSum, head.get() + responses - sizeof headSum, sizeof headSum);
    if (headSum != Checksum(head.get(), responses - sizeof headSum)) return false;
    std::vector<float> where(positions);
    std::memcpy(where.data(), head.get() + values, positions * sizeof(float));
    m->measurements = h.measurements;
    m->taps = h.taps;
    m->rate = h.rate;
    m->delays.resize(h.delays);
    std::memcpy(m->delays.data(), head.get() + values + positions * sizeof(float), h.delays * sizeof(float));
    return Choose(*m, where.data(), azimuths, [&](uint32_t k, float *out) {
        uint64_t sum;
        std::memcpy(&sum, head.get() + sums + sizeof sum * k, sizeof sum);
        return readAt(out, response, responses + k * response) &&
               Checksum(reinterpret_cast<const char *>(out), response) == sum;
    });
}

// A file descriptor for an entry's bytes while they are written: a file
// without a name where the file system allows one (a run killed while
// writing leaves nothing behind), else a temporary name; *named says which.
int OpenUnnamed(const std::string &dir, std::string *temporary, bool *named) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    *named = fd < 0;
    if (fd >= 0) return fd;
    *temporary = dir + "/.sofa-XXXXXX";
    return mkstemp(temporary->data());
}

// Gives the unnamed file fd the entry's name, through its link in /proc. The
// name is taken in one step, so a run killed at any moment leaves either no
// file or a whole entry; an entry already there was passed over by the read
// (damaged, or for other bytes), so it is replaced.
bool NameUnnamed(int fd, const std::string &entry) {
    char link[40];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, link, AT_FDCWD, entry.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST || unlink(entry.c_str()) != 0) return false;
    return linkat(AT_FDCWD, link, AT_FDCWD, entry.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// Written whole, then given the entry's name (an unnamed file) or renamed
// into place (a temporary name), so a reader sees the old entry or the new
// one; any failure leaves none.
bool WriteEntry(const std::string &dir, const std::string &entry, const FileBytes &bytes, const SofaMeasurements &m,
                const FullRecord &full) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::string temporary;
    bool named = false;
    const int fd = OpenUnnamed(dir, &temporary, &named);
    if (fd < 0) return false;
    const EntryHeader h = HeaderFor(m.measurements, m.taps, static_cast<uint32_t>(full.delays.size()), m.rate, bytes.size);
    bool written = true;
    std::string body;
    auto put = [&](const void *data, size_t n) { body.append(static_cast<const char *>(data), n); };
    const char zeros[8] = {};
    put(&h, sizeof h);
    put(bytes.data.get(), bytes.size);
    put(zeros, Padded(bytes.size) - bytes.size);
    put(full.positions.data(), full.positions.size() * sizeof(float));
    put(full.delays.data(), full.delays.size() * sizeof(float));
    const size_t response = sizeof(float) * 2 * size_t{m.taps};
    const char *values = reinterpret_cast<const char *>(full.responses.data());
    for (size_t k = 0; k < m.measurements; ++k) {
        const uint64_t sum = Checksum(values + k * response, response);
        put(&sum, sizeof sum);
    }
    const uint64_t headSum = Checksum(body.data(), body.size());
    put(&headSum, sizeof headSum);
    put(values, full.responses.size() * sizeof(float));
    for (size_t done = 0; written && done < body.size();) {
        const ssize_t n = write(fd, body.data() + done, body.size() - done);
        if (n <= 0)
            written = false;
        else
            done += static_cast<size_t>(n);
    }
    if (!named) {  // an unnamed file not linked goes with its descriptor
        const bool linked = written && NameUnnamed(fd, entry);
        return close(fd) == 0 && linked;
    }
    written = close(fd) == 0 && written;
    if (written && std::rename(temporary.c_str(), entry.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

// The entries the build prepared (PrepareSofa), in sofa/ beside the library
// holding this code: libquadfx_headphones.so in the build tree or an
// installed prefix. A plug-in carries this code in its own binary, with no
// such folder beside it, and so parses as before. Read only, never written.
std::string PreparedDir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ReadSofa), &info) == 0 || !info.dli_fname) return "";
    const std::string library = info.dli_fname;
    const size_t slash = library.rfind('/');
    return slash == std::string::npos ? "" : library.substr(0, slash) + "/sofa";
}

}  // namespace

std::string SofaCacheDir() {
    const char *cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/quadfx";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/quadfx";
    return "";
}

SofaMeasurements ReadSofa(const std::string &path, const std::vector<double> &azimuths) {
    // libmysofa would wait on a FIFO without a writer, or read a device forever.
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        RefuseSofa(path, S_ISDIR(info.st_mode) ? "a directory" : "not a regular file");
    const std::string dir = SofaCacheDir(), prepared = PreparedDir();
    FileBytes bytes;
    if ((dir.empty() && prepared.empty()) || !ReadBytes(path, LargestKept, &bytes))
        return Parse(path, azimuths, nullptr);
    const std::string name = EntryName(bytes), entry = dir + "/" + name;
    SofaMeasurements m;
    if (!dir.empty() && ReadEntry(entry, bytes, azimuths, &m)) return m;
    if (!prepared.empty() && ReadEntry(prepared + "/" + name, bytes, azimuths, &m)) return m;
    if (dir.empty()) return Parse(path, azimuths, nullptr);
    FullRecord full;
    m = Parse(path, azimuths, &full);
    // Kept only if the file did not change while libmysofa read it.
    FileBytes after;
    if (ReadBytes(path, LargestKept, &after) && after == bytes) WriteEntry(dir, entry, bytes, m, full);
    return m;
}

void PrepareSofa(const std::string &path, const std::string &dir) {
    FileBytes bytes;
    if (!ReadBytes(path, LargestKept, &bytes)) RefuseSofa(path, "unreadable, or larger than is ever kept");
    FullRecord full;
    const SofaMeasurements m = Parse(path, {}, &full);
    if (!WriteEntry(dir, dir + "/" + EntryName(bytes), bytes, m, full))
        RefuseSofa(path, "cannot write its prepared measurements into " + dir);
}

}  // namespace quadfx
