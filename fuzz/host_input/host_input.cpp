// libFuzzer target for the host's input path: the bytes of an audio file of
// any kind.
//
// 1. libsndfile reads them through its virtual I/O, as quadfx's reader
//    would: its format, its log (where quadfx looks for truncation), every
//    frame as doubles, each sample reduced to 16 bits by quadfx's Reducer
//    with and without dither.
// 2. quadfx's own InputFile opens the same bytes (from a memory file) and
//    reads every frame it promises, as a run does; a refusal (HostError) is
//    a fine outcome, anything else escaping is a fault.
// Reading stops after MaxFrames frames, so that a tiny compressed file
// that unpacks to hours does not look like a hang.
#include <sndfile.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/quadfx/quadfx.h"

namespace {

constexpr sf_count_t MaxFrames = sf_count_t{1} << 18;
constexpr sf_count_t ChunkFrames = 1024;

struct Bytes {
    const uint8_t *data;
    sf_count_t size;
    sf_count_t at;
};

sf_count_t Length(void *user) { return static_cast<Bytes *>(user)->size; }

sf_count_t Seek(sf_count_t offset, int whence, void *user) {
    Bytes &b = *static_cast<Bytes *>(user);
    const sf_count_t base = whence == SEEK_CUR ? b.at : whence == SEEK_END ? b.size : 0;
    // Past the end is allowed (reads there give nothing), before the start is not.
    if (offset < -base) return -1;
    b.at = base + offset;
    return b.at;
}

sf_count_t Read(void *out, sf_count_t count, void *user) {
    Bytes &b = *static_cast<Bytes *>(user);
    if (count <= 0 || b.at >= b.size) return 0;
    const sf_count_t n = std::min(count, b.size - b.at);
    std::memcpy(out, b.data + b.at, static_cast<size_t>(n));
    b.at += n;
    return n;
}

sf_count_t Write(const void *, sf_count_t, void *) { return 0; }

sf_count_t Tell(void *user) { return static_cast<Bytes *>(user)->at; }

void ThroughVirtualIo(const uint8_t *data, size_t size) {
    SF_VIRTUAL_IO io = {Length, Seek, Read, Write, Tell};
    Bytes bytes = {data, static_cast<sf_count_t>(size), 0};
    SF_INFO info{};
    SNDFILE *file = sf_open_virtual(&io, SFM_READ, &info, &bytes);
    if (!file) return;
    char log[16384];
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    if (info.channels >= 1 && info.channels <= 64) {
        std::vector<double> samples(static_cast<size_t>(ChunkFrames * info.channels));
        quadfx::Reducer dithered(true);
        quadfx::Reducer rounded(false);
        const sf_count_t limit = std::min(info.frames > 0 ? info.frames : MaxFrames, MaxFrames);
        for (sf_count_t done = 0; done < limit;) {
            const sf_count_t got = sf_readf_double(file, samples.data(), std::min(ChunkFrames, limit - done));
            if (got <= 0) break;
            for (sf_count_t i = 0; i < got * info.channels; ++i) {
                // A NaN stands for silence, as the host's reader makes it.
                const double x = std::isnan(samples[i]) ? 0.0 : samples[i];
                dithered.Reduce(x * 32768.0);
                rounded.Reduce(x * 32768.0);
            }
            done += got;
        }
    }
    sf_close(file);
}

// One memory file for the whole run; each input replaces its bytes.
int MemoryFile() {
    static const int fd = memfd_create("host_input", 0);
    return fd;
}

void ThroughInputFile(const uint8_t *data, size_t size) {
    const int fd = MemoryFile();
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0) std::abort();
    for (size_t at = 0; at < size;) {
        const ssize_t n = pwrite(fd, data + at, size - at, static_cast<off_t>(at));
        if (n <= 0) std::abort();
        at += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (const bool dither : {true, false}) {
        try {
            quadfx::InputFile in(path, dither);
            if (in.channels < 1 || in.channels > 2 || in.sampleRate < 1 || in.sampleRate > 65535) std::abort();
            std::vector<StereoFrame> frames(static_cast<size_t>(ChunkFrames));
            const uint64_t limit = std::min<uint64_t>(in.frames, MaxFrames);
            while (in.position < limit) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(ChunkFrames, limit - in.position));
                in.Read(frames.data(), n);
            }
        } catch (const quadfx::HostError &) {
            // Refused: the host says why and goes on.
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ThroughVirtualIo(data, size);
    ThroughInputFile(data, size);
    return 0;
}
