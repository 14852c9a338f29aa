// Audio files as the command line and the monitor commands read and write
// them: any input libsndfile reads reduced to 16-bit stereo, output named
// only once complete, what the decoder prints folded into one line, and the
// clean-up of temporaries on every signal.
#ifndef QUADFX_HOST_AUDIO_FILE_H
#define QUADFX_HOST_AUDIO_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/operator_api.h"

typedef struct sf_private_tag SNDFILE;

namespace quadfx {

// ---- sample reduction -------------------------------------------------------

// Turns samples scaled to 16-bit units (full scale 32768) into int16: with
// TPDF dither of one LSB peak from a generator of our own with a fixed seed
// (so a run is repeatable), or rounded half away from zero. Results clamp
// to -32768..32767; NaN is 0. Undithered runs of samples go through
// Pcm16FromDouble (common/pcm16) at once; this is its one-at-a-time form.
class Reducer {
public:
    explicit Reducer(bool dither);
    int16_t Reduce(double scaled);
    // The same for n values in order, as n calls of Reduce would give them;
    // scaled is overwritten (with the dithered values).
    void Reduce(double *scaled, int16_t *out, size_t n);
    bool Dithers() const { return dither_; }

private:
    double Dithered(double scaled);  // scaled plus the dither, to the step below
    double Uniform();   // [0, 1) from the generator
    bool dither_;
    uint64_t state_;    // splitmix64 state
};

// ---- library messages ---------------------------------------------------------

// Replaces stderr by a stream that writes to file descriptor 2, except for
// what a thread prints while a LibraryMessages::Catch of it lives. The
// command line installs it at start.
void InstallLibraryMessageFilter();

// Lines a library printed on stderr during the calls a Catch covered, kept
// to be reported in one line of ours.
class LibraryMessages {
public:
    class Catch {
    public:
        explicit Catch(LibraryMessages &messages);
        ~Catch();
        Catch(const Catch &) = delete;
        Catch &operator=(const Catch &) = delete;

    private:
        LibraryMessages *previous_;
    };
    void Add(const char *text, size_t size);
    size_t Count() const { return count_; }
    std::string First() const;       // the first line without its source location
    std::string Describe() const;    // "the decoder reported N damaged frames, the first: ...", or ""

private:
    size_t count_ = 0;
    std::string first_;
};

// ---- audio files ------------------------------------------------------------

// An input file of any format libsndfile reads, mono or stereo, read in
// order as 16-bit stereo frames through a fixed buffer. Deeper input is
// reduced by a Reducer; mono feeds both channels. A stream ("-" for
// standard input, a FIFO, a device) is opened once and copied into an
// unnamed file in TMPDIR first, so its length is known before the run.
class InputFile {
public:
    // maxChannels: more than 2 for a reader of multichannel files
    // (ReadSamples); a file with more is a failure.
    InputFile(const std::string &path, bool dither, unsigned maxChannels = 2);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Reads the next n frames; failure when the file ends early.
    void Read(StereoFrame *out, size_t n);

    // Reads the next n frames of every channel, interleaved, scaled to
    // 16-bit units (full scale 32768) and not reduced or clipped (NaN reads
    // as 0); failure when the file ends early.
    void ReadSamples(double *out, size_t n);

    // The loudspeaker of each channel (libsndfile SF_CHANNEL_MAP_* values),
    // as a WAV's channel mask or another container's channel map names
    // them; empty when the file does not say.
    std::vector<int> ChannelMap() const;

    std::string path;
    uint32_t sampleRate = 0;       // 1..65535 Hz
    unsigned channels = 0;         // 1 or 2, or up to maxChannels
    uint64_t frames = 0;           // frames in the file
    bool deep = false;             // more than 16 bits: reduced
    uint64_t position = 0;         // frames read so far
    uint64_t clippedSamples = 0;   // input samples beyond full scale, clipped
    LibraryMessages decoder;       // what the decoder printed about the file

private:
    void CheckRead(int64_t got, int64_t want);  // failure when a read came short
    SNDFILE *file_ = nullptr;
    Reducer reducer_;
    std::vector<short> shortBuffer_;
    std::vector<double> doubleBuffer_;
};

// Output written as 16-bit PCM stereo. A file is written into an unnamed
// file (O_TMPFILE) in the target's folder and given its name by Commit, so
// no death of the process leaves anything behind; where the file system has
// no unnamed files (or QUADFX_NAMED_TEMPORARY is set) a named temporary
// stands in, removed on destruction and by InstallInterruptCleanup's
// handlers. Commit keeps the mode, owner and group of a file it replaces and
// replaces a symbolic link's target. A character device, a FIFO or "-"
// (standard output) is written in place; a WAV stream gets its header from
// the planned length.
class OutputFile {
public:
    // channels > 2 (quadfx decode): a WAV target is written as
    // WAVE_FORMAT_EXTENSIBLE, which carries a channel mask. plannedFrames,
    // when known, picks RF64 for a WAV past 4 GiB. floats: 32-bit float
    // samples (WriteFloats) instead of 16-bit PCM.
    OutputFile(const std::string &target, uint32_t sampleRate, unsigned channels = 2,
               uint64_t plannedFrames = 0, bool floats = false);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void Write(const StereoFrame *frames, size_t n);  // a stereo file only
    // n frames of `channels` interleaved samples each.
    void WriteSamples(const int16_t *samples, size_t n);
    // n frames of float samples, full scale 1.0 (a float file only); a value
    // beyond full scale is written as it is and counted in fullScaleSamples.
    void WriteFloats(const float *samples, size_t n);
    // Names the channels (libsndfile SF_CHANNEL_MAP_* values), before any
    // write; false when the container cannot say.
    bool SetChannelMap(const std::vector<int> &map);
    void Commit();

    std::string target;
    unsigned channels = 2;           // samples per frame
    uint64_t frames = 0;             // frames written
    uint64_t fullScaleSamples = 0;   // samples written at -32768 or 32767 (float: at or beyond +-1)

private:
    enum class Mode { Unnamed, Named, InPlace };
    void Discard();
    void Flush();                                  // writes what is gathered
    void Send(const int16_t *samples, size_t n);  // writes n frames now
    Mode mode_ = Mode::Named;
    std::string path_;     // the target with symbolic links followed
    std::string folder_;   // its folder
    std::string temp_;     // a name of ours in folder_ while one exists
    bool replaced_ = false;  // a regular file was there: its mode and owner are kept
    unsigned oldMode_ = 0;
    unsigned oldOwner_ = 0;
    unsigned oldGroup_ = 0;
    int slot_ = -1;   // entry in the interrupt cleanup table
    int fd_ = -1;     // the file being written
    SNDFILE *file_ = nullptr;
    bool floats_ = false;  // written as 32-bit float
    static constexpr uint64_t WritebackBytes = 1 << 20;  // written before the disk is asked to start
    uint64_t unsentBytes_ = 0;  // written since it was last asked
    // A file's 16-bit samples go out in writes that end on multiples of
    // WriteBytes in the file, not a block at a time: the page cache then
    // holds them in large folios, which take the kernel far less work to
    // write back (docs/performance.md, Scale).
    static constexpr uint64_t WriteBytes = 256 << 10;
    std::vector<int16_t> gathered_;  // samples waiting for the next write
    uint64_t fileBytes_ = 0;         // bytes in the file: its header, then the samples sent
};

// The libsndfile format for a path: the container of its extension with
// 16-bit PCM (32-bit float samples when floats is set), WAV when the
// extension names none; RF64 when a WAV of `frames` frames would pass what
// 32-bit sizes count. Usage error for a container that cannot hold those
// samples, or that many frames.
int OutputFormatFor(const std::string &path, uint32_t sampleRate, unsigned channels = 2, uint64_t frames = 0,
                    bool floats = false);

// OUT with its symbolic links followed: the file a run writes or replaces.
std::string ResolveOutputPath(const std::string &out);

// Usage error, before any audio is read, for an OUT that cannot be written:
// empty, a folder, a block device or socket, in a folder that does not exist
// or that we may not write in. "-" is standard output.
void CheckOutputTarget(const std::string &out);

// Usage error when out names the file in, by whatever path: the same device
// and inode when out exists, else the same real folder and name.
void CheckDistinctFiles(const std::string &in, const std::string &out);

// Room on this thread, while it lives, for the handlers to run when its own
// stack overflowed (each thread needs its own); a thread that has one keeps it.
class ThreadSignalStack {
public:
    ThreadSignalStack();
    ~ThreadSignalStack();
    ThreadSignalStack(const ThreadSignalStack &) = delete;
    ThreadSignalStack &operator=(const ThreadSignalStack &) = delete;

private:
    std::vector<char> memory_;  // empty: not ours
};

// Removes the named temporaries in existence; async-signal-safe.
void RemoveTemporaries();

// Installs handlers that remove every named temporary on each signal that
// ends a process by default (interrupts, limits, timers, crashes), then end
// the process as the signal would have. A signal ignored at start-up stays
// ignored.
void InstallInterruptCleanup();

// A short stereo test signal: tones left, right and centre, then clicks and
// noise bursts for reverbs and echoes. Written through OutputFile.
void WriteDemoSignal(const std::string &path, double seconds, uint32_t sampleRate);

}  // namespace quadfx

#endif
