// Output files: the container for a path and a planned length, checks of
// OUT made before any audio is read, and OutputFile, which writes into an
// unnamed file beside the target and names it only once it is complete.
// Where the file system has no unnamed files, a named temporary stands in,
// removed by a signal handler on the way down.
#include <fcntl.h>
#include <pthread.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "common/pcm16/pcm16.h"
#include "host/quadfx/quadfx.h"

namespace fs = std::filesystem;

namespace quadfx {

// ---- interrupt cleanup --------------------------------------------------------

namespace {

// Named temporaries in existence: a fallback output, or an unnamed one in the
// moment between being linked under a name and renamed over the target. The
// handler removes them. Slots hold pointers to the owners' strings and are
// cleared before those go away.
constexpr int CleanupSlots = 512;
std::array<std::atomic<const char *>, CleanupSlots> gTemporaries{};

// Holds a slot before its file has a name; removing it does nothing.
const char kReserved[] = "";

// Set once the process is going down: from then on no thread names a file.
std::atomic<bool> gDying{false};
// Threads between giving a file a name and listing it; the handler waits
// for them, so it never misses a name (a crash on one thread while another
// creates its temporary).
std::atomic<int> gNaming{0};

// Signals that end a process by default; declared below.
extern const int kFatalSignals[19];

// A file is named and listed in here, with this thread's signals held off
// (a handler on it would wait for itself) and the handler waiting for it.
class NamingSection {
public:
    NamingSection() {
        sigset_t held;
        sigemptyset(&held);
        for (const int sig : kFatalSignals) sigaddset(&held, sig);
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
        ++gNaming;
    }
    ~NamingSection() {
        --gNaming;
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    NamingSection(const NamingSection &) = delete;
    NamingSection &operator=(const NamingSection &) = delete;

private:
    sigset_t previous_;
};

int RegisterTemporary(const char *path) {
    for (int i = 0; i < CleanupSlots; ++i) {
        const char *expected = nullptr;
        if (gTemporaries[i].compare_exchange_strong(expected, path)) return i;
    }
    return -1;
}

void UnregisterTemporary(int slot) {
    if (slot >= 0) gTemporaries[slot].store(nullptr);
}

// Signals whose default action ends the process: the interrupts, the
// resource limits, the timers, and the crashes a broken deliverable can
// cause. Each keeps the action it had before ours (the default, or a
// sanitizer's report), which runs after the cleanup.
const int kFatalSignals[19] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,   SIGALRM, SIGUSR1,
                                 SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSEGV, SIGBUS,
                                 SIGFPE,  SIGILL,  SIGABRT, SIGTRAP, SIGSYS};
struct sigaction gPreviousAction[std::size(kFatalSignals)];

extern "C" void RemoveTemporariesAndDie(int sig) {
    RemoveTemporaries();
    for (size_t i = 0; i < std::size(kFatalSignals); ++i)
        if (kFatalSignals[i] == sig) sigaction(sig, &gPreviousAction[i], nullptr);
    // Delivered once this handler returns; a fault simply happens again.
    raise(sig);
}

mode_t CreationMode() {
    static const mode_t mode = [] {
        const mode_t mask = umask(022);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

}  // namespace

void RemoveTemporaries() {
    gDying.store(true);
    // A thread naming a file lists it first; bounded, should it never do so.
    for (int i = 0; i < 2000 && gNaming.load() > 0; ++i) {
        const timespec pause{0, 50000};
        nanosleep(&pause, nullptr);
    }
    for (auto &slot : gTemporaries)
        if (const char *p = slot.load()) unlink(p);
}

ThreadSignalStack::ThreadSignalStack() {
    // A thread that has one already (a sanitizer gives each its own) keeps it.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    memory_.resize(64 * 1024);
    stack_t stack{};
    stack.ss_sp = memory_.data();
    stack.ss_size = memory_.size();
    if (sigaltstack(&stack, nullptr) != 0) memory_.clear();
}

ThreadSignalStack::~ThreadSignalStack() {
    if (memory_.empty()) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
}

void InstallInterruptCleanup() {
    CreationMode();  // read the umask now, not while threads run
    static ThreadSignalStack mainStack;
    struct sigaction action {};
    action.sa_handler = RemoveTemporariesAndDie;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
        // A signal the caller chose to ignore (nohup, a background job) stays ignored.
        sigaction(kFatalSignals[i], nullptr, &gPreviousAction[i]);
        if (gPreviousAction[i].sa_handler == SIG_IGN) continue;
        sigaction(kFatalSignals[i], &action, nullptr);
    }
}

// ---- containers ---------------------------------------------------------------

namespace {

// Containers whose size fields count 32 bits; a longer file wraps them.
bool Has32BitSizes(int major) {
    switch (major) {
        case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: case SF_FORMAT_AIFF: case SF_FORMAT_AU:
        case SF_FORMAT_SVX: case SF_FORMAT_VOC: case SF_FORMAT_NIST: case SF_FORMAT_PAF:
        case SF_FORMAT_XI: case SF_FORMAT_SDS: case SF_FORMAT_AVR: case SF_FORMAT_MAT4:
        case SF_FORMAT_MAT5: case SF_FORMAT_PVF: case SF_FORMAT_HTK: case SF_FORMAT_MPC2K:
        case SF_FORMAT_WVE: case SF_FORMAT_IRCAM:
            return true;
        default:
            return false;
    }
}

// Whether `frames` frames of samples of `bytes` bytes stay within 32-bit
// size fields.
bool FitsIn32BitSizes(uint64_t frames, unsigned channels, unsigned bytes) {
    // Room for the header and the chunks libsndfile writes beside the data.
    constexpr uint64_t HeaderRoom = 4096;
    const uint64_t limit = 0xFFFFFFFFull - HeaderRoom;
    return frames <= limit / (static_cast<uint64_t>(bytes) * channels);
}

}  // namespace

int OutputFormatFor(const std::string &path, uint32_t sampleRate, unsigned channels, uint64_t frames,
                    bool floats) {
    const std::string given = LowerAscii(fs::path(path).extension().string());
    std::string ext = given.empty() ? "" : given.substr(1);
    // Common spellings that libsndfile's format list gives otherwise.
    static const std::pair<const char *, const char *> kAliases[] = {
        {"aif", "aiff"}, {"aifc", "aiff"}, {"wave", "wav"}, {"snd", "au"}, {"svx", "iff"},
        {"ogg", "oga"},  {"opus", "oga"},  {"mp3", "m1a"},  {"mp2", "m1a"}};
    for (const auto &[alias, listed] : kAliases)
        if (ext == alias) ext = listed;
    int major = SF_FORMAT_WAV;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count && !ext.empty(); ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (info.extension && ext == info.extension) {
            major = info.format;
            break;
        }
    }
    // Only the extensible form of WAV carries a channel mask.
    if (major == SF_FORMAT_WAV && channels > 2) major = SF_FORMAT_WAVEX;
    // A WAV past 4 GiB is written as RF64, WAV with 64-bit sizes; other
    // containers with 32-bit sizes cannot hold it.
    if (!FitsIn32BitSizes(frames, channels, floats ? 4 : 2) && Has32BitSizes(major)) {
        if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX)
            ThrowUsage(path + ": " + std::to_string(frames) + " frames would pass the 4 GiB a " + given +
                       " file can hold; use .wav (written as RF64), .w64, .caf or .flac");
        major = SF_FORMAT_RF64;
    }
    SF_INFO check{};
    check.samplerate = static_cast<int>(sampleRate);
    check.channels = static_cast<int>(channels);
    check.format = major | (floats ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    const std::string layout = channels == 2 ? "stereo" : std::to_string(channels) + " channels";
    if (!sf_format_check(&check))
        ThrowUsage(path + ": a " + given + " file cannot hold " + (floats ? "32-bit float " : "16-bit PCM ") +
                   layout + " at " + std::to_string(sampleRate) + " Hz; use .wav, " +
                   (floats ? ".w64, .aiff or .caf" : ".flac, .aiff or .caf"));
    return check.format;
}

// ---- checks of OUT ------------------------------------------------------------

namespace {

// The folder a name lies in: "." for a bare name.
std::string FolderOf(const std::string &path) {
    const fs::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

}  // namespace

std::string ResolveOutputPath(const std::string &out) {
    std::string path = out;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = readlink(path.c_str(), link.data(), PATH_MAX);
        if (n < 0) return path;
        const std::string to(link.data(), static_cast<size_t>(n));
        path = to.front() == '/' ? to : (fs::path(FolderOf(path)) / to).string();
    }
    ThrowUsage("output " + out + " is a loop of symbolic links");
}

void CheckOutputTarget(const std::string &out) {
    if (out.empty()) ThrowUsage("the output name is empty");
    if (out == "-") {
        if (isatty(STDOUT_FILENO)) ThrowUsage("standard output (-) is a terminal; redirect it or name a file");
        return;
    }
    if (out.back() == '/') ThrowUsage("output " + out + " names a folder, not a file");
    // stat follows every link (/dev/stdout too); a file to replace is then
    // found by following the links one by one.
    struct stat st {};
    const bool exists = stat(out.c_str(), &st) == 0;
    const std::string path = exists && !S_ISREG(st.st_mode) ? out : ResolveOutputPath(out);
    if (exists) {
        if (S_ISDIR(st.st_mode)) ThrowUsage("output " + out + " is a folder");
        if (S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
            ThrowUsage("output " + out + " is a " + (S_ISBLK(st.st_mode) ? "block device" : "socket") +
                       "; quadfx writes files, character devices and FIFOs");
        if (!S_ISREG(st.st_mode)) {
            // Written in place: it must take our writes.
            if (access(path.c_str(), W_OK) != 0)
                ThrowUsage("output " + out + " is not writable: " + std::strerror(errno));
            return;
        }
    }
    const std::string folder = FolderOf(path);
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0)
        ThrowUsage("output folder " + folder + " does not exist");
    if (!S_ISDIR(dir.st_mode)) ThrowUsage("output folder " + folder + " is not a folder");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        ThrowUsage("cannot write in the output folder " + folder + ": " + std::strerror(errno));
}

void CheckDistinctFiles(const std::string &in, const std::string &out) {
    if (out == "-" || in == "-") return;  // a stream is never the same file
    struct stat inStat {}, outStat {};
    if (stat(in.c_str(), &inStat) != 0) return;  // opening IN will say why
    if (stat(out.c_str(), &outStat) == 0) {
        if (inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino)
            ThrowUsage("output " + out + " is the input file " + in);
        if (S_ISDIR(outStat.st_mode)) ThrowUsage("output " + out + " is a folder");
        return;
    }
    const fs::path target(out);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    char *realFolder = realpath(folder.c_str(), nullptr);
    char *realIn = realpath(in.c_str(), nullptr);
    const bool same = realFolder && realIn &&
                      (fs::path(realFolder) / target.filename()).string() == realIn;
    std::free(realFolder);
    std::free(realIn);
    if (same) ThrowUsage("output " + out + " is the input file " + in);
}

// ---- output -------------------------------------------------------------------

namespace {

bool NamedTemporaryForced() {
    // A test seam and an escape for file systems that claim O_TMPFILE and fail it.
    const char *v = std::getenv("QUADFX_NAMED_TEMPORARY");
    return v && *v && std::strcmp(v, "0") != 0;
}

// ".NAME.quadfx-XXXXXX", or ".quadfx-XXXXXX" where that would pass NAME_MAX.
std::string TemporaryPattern(const std::string &folder, const std::string &name) {
    std::string file = "." + name + ".quadfx-XXXXXX";
    if (file.size() > NAME_MAX) file = ".quadfx-XXXXXX";
    return (fs::path(folder) / file).string();
}

// A fresh name for linking the finished file, not yet used in folder.
std::string LinkName(const std::string &folder, const std::string &name) {
    static std::atomic<uint64_t> counter{0};
    std::string pattern = TemporaryPattern(folder, name);
    const uint64_t n = std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 20) ^ ++counter;
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint64_t v = n;
    for (size_t i = pattern.size() - 6; i < pattern.size(); ++i, v /= 36) pattern[i] = digits[v % 36];
    return pattern;
}

// Links an unnamed file under name; EEXIST when the name is taken.
int LinkUnnamed(int fd, const std::string &name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    // Without /proc, the descriptor itself (this needs CAP_DAC_READ_SEARCH).
    if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

// The 44-byte header of a 16-bit PCM (or 32-bit float) WAV of `frames`
// frames, for a stream libsndfile cannot seek back in; sizes past 32 bits
// read 0xFFFFFFFF, the mark of a stream of unknown length.
std::string StreamWavHeader(uint32_t sampleRate, unsigned channels, uint64_t frames, bool floats) {
    const unsigned bytes = floats ? 4 : 2;
    const uint64_t data = frames * channels * bytes;
    const uint32_t dataSize = data + 36 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(data);
    const uint32_t riffSize = data + 36 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(data + 36);
    std::string h;
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(v >> (8 * i))); };
    auto u16 = [&](uint32_t v) { for (int i = 0; i < 2; ++i) h.push_back(static_cast<char>(v >> (8 * i))); };
    h += "RIFF";
    u32(riffSize);
    h += "WAVEfmt ";
    u32(16);
    u16(floats ? 3 : 1);  // IEEE float or PCM
    u16(channels);
    u32(sampleRate);
    u32(sampleRate * channels * bytes);
    u16(channels * bytes);
    u16(8 * bytes);
    h += "data";
    u32(dataSize);
    return h;
}

bool WriteAll(int fd, const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

OutputFile::OutputFile(const std::string &target, uint32_t sampleRate, unsigned channels, uint64_t plannedFrames,
                       bool floats)
    : target(target), channels(channels), floats_(floats) {
    CheckOutputTarget(target);
    int format = OutputFormatFor(target, sampleRate, channels, plannedFrames, floats);
    struct stat st {};
    const bool exists = target != "-" && stat(target.c_str(), &st) == 0;
    const bool inPlace = target == "-" || (exists && !S_ISREG(st.st_mode));
    path_ = inPlace ? target : ResolveOutputPath(target);
    if (inPlace) {
        // A device, a FIFO or standard output: written in place, never replaced.
        mode_ = Mode::InPlace;
        fd_ = target == "-" ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                            : open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) ThrowFailure("cannot write " + target + ": " + std::strerror(errno));
    } else {
        replaced_ = exists;
        if (exists) {
            oldMode_ = st.st_mode & 0777;  // never a set-id bit on a file we wrote
            oldOwner_ = st.st_uid;
            oldGroup_ = st.st_gid;
        }
        folder_ = FolderOf(path_);
        // An unnamed file is named through /proc/self/fd; without it, a named one.
        if (!NamedTemporaryForced() && access("/proc/self/fd", X_OK) == 0) {
            fd_ = open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            if (fd_ >= 0) mode_ = Mode::Unnamed;
            else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                ThrowFailure("cannot create a file in " + folder_ + ": " + std::strerror(errno));
        }
        if (fd_ < 0) {
            std::string pattern = TemporaryPattern(folder_, fs::path(path_).filename().string());
            slot_ = RegisterTemporary(kReserved);  // claimed first: no file goes unlisted
            if (slot_ < 0) ThrowFailure("more than " + std::to_string(CleanupSlots) + " outputs at once");
            int why = EINTR;  // the process is ending
            {
                NamingSection naming;
                if (!gDying.load()) {
                    fd_ = mkostemp(pattern.data(), O_CLOEXEC);
                    why = errno;
                    if (fd_ >= 0) {
                        temp_ = pattern;
                        gTemporaries[slot_].store(temp_.c_str());
                    }
                }
            }
            mode_ = Mode::Named;
            if (fd_ < 0) {
                Discard();
                ThrowFailure("cannot create a file in " + folder_ + ": " + std::strerror(why));
            }
        }
    }
    // A stream cannot be sought back in to write the sizes at the end: a WAV
    // gets its header now, from the planned length, and the samples follow raw.
    if (mode_ == Mode::InPlace && lseek(fd_, 0, SEEK_CUR) < 0 &&
        ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV || (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64)) {
        if (channels > 2) {
            Discard();
            ThrowUsage(target + ": a stream cannot carry the channel mask of " + std::to_string(channels) +
                       " channels; write a file");
        }
        if (!WriteAll(fd_, StreamWavHeader(sampleRate, channels, plannedFrames, floats))) {
            const std::string why = std::strerror(errno);
            Discard();
            ThrowFailure("writing " + target + " failed: " + why);
        }
        format = SF_FORMAT_RAW | (floats ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16) | SF_ENDIAN_LITTLE;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(sampleRate);
    info.channels = static_cast<int>(channels);
    info.format = format;
    // The descriptor stays ours: closed once, by Discard or Commit.
    file_ = sf_open_fd(fd_, SFM_WRITE, &info, SF_FALSE);
    if (!file_) {
        const std::string why = sf_strerror(nullptr);
        Discard();
        if (why.find("pipe write") != std::string::npos)
            ThrowUsage(target + ": this container cannot be written to a stream; use .wav");
        ThrowFailure("cannot write " + target + ": " + why);
    }
    if (mode_ != Mode::InPlace && !floats) {
        fileBytes_ = static_cast<uint64_t>(std::max<off_t>(lseek(fd_, 0, SEEK_CUR), 0));
        gathered_.reserve(WriteBytes / sizeof(int16_t) + channels);
    }
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
    if (file_) sf_close(file_);
    file_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    UnregisterTemporary(slot_);
    slot_ = -1;
    temp_.clear();
}

void OutputFile::Write(const StereoFrame *in, size_t n) {
    static_assert(sizeof(StereoFrame) == 2 * sizeof(int16_t));
    if (channels != 2)
        ThrowFailure("stereo frames written to the " + std::to_string(channels) + "-channel file " + target);
    WriteSamples(reinterpret_cast<const int16_t *>(in), n);
}

void OutputFile::WriteFloats(const float *samples, size_t n) {
    if (!floats_) ThrowFailure("float samples written to the 16-bit file " + target);
    const sf_count_t want = static_cast<sf_count_t>(n);
    if (sf_writef_float(file_, samples, want) != want)
        ThrowFailure("writing " + target + " failed: " + sf_strerror(file_));
    for (size_t i = 0; i < n * channels; ++i) fullScaleSamples += !(samples[i] < 1.0f && samples[i] > -1.0f);
    frames += n;
}

void OutputFile::WriteSamples(const int16_t *samples, size_t n) {
    if (floats_) ThrowFailure("16-bit samples written to the float file " + target);
    fullScaleSamples += Pcm16CountFullScale(samples, n * channels);
    frames += n;
    if (mode_ == Mode::InPlace) return Send(samples, n);  // a stream takes each block as it comes
    const uint64_t frameBytes = channels * sizeof(int16_t);
    while (n > 0) {
        // The frames that end this write on the next multiple of WriteBytes
        // (past it, where no whole frame does).
        uint64_t fill = (WriteBytes - fileBytes_ % WriteBytes) / frameBytes;
        if (fill == 0) fill = WriteBytes / frameBytes;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, fill - gathered_.size() / channels));
        gathered_.insert(gathered_.end(), samples, samples + take * channels);
        samples += take * channels;
        n -= take;
        if (gathered_.size() == fill * channels) Flush();
    }
}

void OutputFile::Flush() {
    if (gathered_.empty()) return;
    Send(gathered_.data(), gathered_.size() / channels);
    gathered_.clear();
}

void OutputFile::Send(const int16_t *samples, size_t n) {
    const sf_count_t want = static_cast<sf_count_t>(n);
    if (sf_writef_short(file_, samples, want) != want)
        ThrowFailure("writing " + target + " failed: " + sf_strerror(file_));
    fileBytes_ += n * channels * sizeof(int16_t);
    // The disk starts on what is written while the run goes on, so that the
    // sync in Commit waits for the last stretch only. A hint: Commit's sync
    // reports any failure.
    unsentBytes_ += n * channels * sizeof(int16_t);
    if (mode_ != Mode::InPlace && unsentBytes_ >= WritebackBytes) {
        sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
        unsentBytes_ = 0;
    }
}

bool OutputFile::SetChannelMap(const std::vector<int> &map) {
    if (map.size() != channels || frames != 0) return false;
    std::vector<int> copy = map;  // libsndfile takes a mutable array
    return sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, copy.data(),
                      static_cast<int>(copy.size() * sizeof(int))) == SF_TRUE;
}

void OutputFile::Commit() {
    Flush();  // a failure throws; the destructor discards the file
    const int closed = sf_close(file_);
    file_ = nullptr;
    if (closed != 0) {
        Discard();
        ThrowFailure("writing " + target + " failed: " + sf_error_number(closed));
    }
    const std::string writeFailed = "writing " + target + " failed", cannotReplace = "cannot replace " + target;
    auto fail = [&](const std::string &what) {
        const std::string why = std::strerror(errno);
        Discard();
        ThrowFailure(what + ": " + why);
    };
    if (mode_ == Mode::InPlace) {
        if (close(fd_) != 0) fail(writeFailed);
        fd_ = -1;
        return;
    }
    // The replaced file's mode, and its owner and group where we may give
    // them; a new file gets the mode the umask allows.
    if (fchmod(fd_, replaced_ ? oldMode_ : CreationMode()) != 0) fail(writeFailed);
    if (replaced_ && (oldOwner_ != geteuid() || oldGroup_ != getegid())) {
        // The group alone where the owner cannot be given (a group we are in).
        if (fchown(fd_, oldOwner_, oldGroup_) != 0 && fchown(fd_, static_cast<uid_t>(-1), oldGroup_) != 0) {
        }
        if (fchmod(fd_, oldMode_) != 0) fail(writeFailed);  // the mode after the owner, as chown may change it
    }
    // On disk before it replaces anything; then the name moves in one step.
    if (fsync(fd_) != 0) fail(writeFailed);
    if (mode_ == Mode::Unnamed) {
        // A new target is linked in complete; an existing one is replaced by
        // a rename from a name that exists only for that moment.
        int linked = replaced_ ? EEXIST : LinkUnnamed(fd_, path_);
        if (linked == EEXIST) {
            slot_ = RegisterTemporary(kReserved);
            for (int attempt = 0; attempt < 100; ++attempt) {
                NamingSection naming;
                if (gDying.load()) {
                    linked = EINTR;  // the process is ending
                    break;
                }
                // The handler never sees a name while it changes.
                if (slot_ >= 0) gTemporaries[slot_].store(kReserved);
                temp_ = LinkName(folder_, fs::path(path_).filename().string());
                if (slot_ >= 0) gTemporaries[slot_].store(temp_.c_str());
                linked = LinkUnnamed(fd_, temp_);
                if (linked != EEXIST) break;
            }
            if (linked != 0) temp_.clear();
            if (linked == 0 && rename(temp_.c_str(), path_.c_str()) != 0) linked = errno;
        }
        if (linked != 0) {
            errno = linked;
            fail(cannotReplace);
        }
    } else if (rename(temp_.c_str(), path_.c_str()) != 0) {
        fail(cannotReplace);
    }
    UnregisterTemporary(slot_);
    slot_ = -1;
    temp_.clear();
    const bool shut = close(fd_) == 0;
    fd_ = -1;
    if (!shut) ThrowFailure(writeFailed + ": " + std::strerror(errno));
}

}  // namespace quadfx
