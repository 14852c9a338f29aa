// quadfx under hostile use, grouped by what each test protects: no file
// lost or exposed (special outputs, the mode, owner and links of a replaced
// file, WAV past 4 GiB), no temporary left and no false result (deaths of
// every kind on both ways of writing, ignored signals, operators that end
// the process or leave threads, thread limits), pipes and streams, and
// errors found early. The signal and stream cases run the real quadfx.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/quadfx/quadfx.h"
#include "tests/host/support.h"
#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace {

using hosttest::ScratchDir;

constexpr double TimeLimit = 60;  // seconds; a run that takes longer hangs
constexpr uint32_t InputFrames = 300;
const char *const OlderResult = "an older result";

std::string Misbehaving(const std::string &name) { return std::string(QUADFX_MISBEHAVING_DIR) + "/" + name + ".so"; }

// A shell script run with a time limit; QUADFX names the binary.
qtest::ChildRun Sh(const std::string &script, double limit = TimeLimit) {
    return qtest::RunChild({"/bin/sh", "-c", "QUADFX='" QUADFX_BIN "'; " + script}, limit);
}

// The two ways quadfx writes a file: into an unnamed one (O_TMPFILE), and
// through a named temporary where the file system has no unnamed files.
struct WritePath {
    const char *name;
    const char *env;  // prefix of the command
};
const WritePath kWritePaths[] = {{"Unnamed", ""}, {"Named", "env QUADFX_NAMED_TEMPORARY=1 "}};
void PrintTo(const WritePath &w, std::ostream *os) { *os << w.name; }

bool IsRoot() { return geteuid() == 0; }

mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

class Hostile : public testing::TestWithParam<WritePath> {
protected:
    void SetUp() override { hosttest::WriteShorts(In(), hosttest::Noise(InputFrames, 1), 2, 8000); }
    std::string In() const { return dir / "in.wav"; }
    std::string Out() const { return dir / "out.wav"; }
    // "quadfx process OP IN OUT --quiet" with this path's environment.
    std::string Process(const std::string &op, const std::string &in, const std::string &out,
                        const std::string &extra = "") const {
        return std::string(GetParam().env) + "\"$QUADFX\" process '" + op + "' '" + in + "' '" + out +
               "' --quiet " + extra;
    }
    // The samples quadspread makes of the input, from a plain run.
    std::vector<int16_t> Expected() {
        const auto run = Sh(Process("quadspread", In(), dir / "expected.wav"));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const auto samples = hosttest::ReadSound(dir / "expected.wav").samples;
        fs::remove(dir / "expected.wav");
        return samples;
    }
    ScratchDir dir;
};

INSTANTIATE_TEST_SUITE_P(Hostile, Hostile, testing::ValuesIn(kWritePaths),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- no file lost or exposed ------------------------------------------------------

// A FIFO, a character device or standard output is written in place, never
// replaced by a file; a socket is refused. The device is a node of our own
// in the scratch folder (the null device's numbers), never the machine's.
TEST_P(Hostile, SpecialOutputsAreWrittenInPlace) {
    const auto expected = Expected();

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto run = Sh("cat '" + dir / "fifo" + "' > '" + dir / "from-fifo.wav" + "' & " +
                  Process("quadspread", In(), dir / "fifo") + "; status=$?; wait; exit $status");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(S_ISFIFO(ModeOf(dir / "fifo")));
    EXPECT_EQ(hosttest::ReadSound(dir / "from-fifo.wav").samples, expected);

    // Standard output, as "-" and as a link to the pipe it is.
    for (const char *out : {"-", "/proc/self/fd/1"}) {
        run = Sh(Process("quadspread", In(), out) + " | cat > '" + dir / "from-pipe.wav" + "'");
        EXPECT_EQ(run.exitCode, 0) << out << ": " << run.err;
        EXPECT_EQ(hosttest::ReadSound(dir / "from-pipe.wav").samples, expected) << out;
    }

    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "socket";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    run = Sh(Process("quadspread", In(), socketPath));
    close(sock);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("is a socket"), std::string::npos) << run.err;
    EXPECT_TRUE(S_ISSOCK(ModeOf(socketPath)));

    std::vector<std::string> files = {"fifo", "from-fifo.wav", "from-pipe.wav", "in.wav", "socket"};
    if (IsRoot()) {
        ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        run = Sh(Process("quadspread", In(), dir / "null"));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(S_ISCHR(ModeOf(dir / "null")));
        files.push_back("null");
        std::sort(files.begin(), files.end());
    }
    EXPECT_EQ(dir.Files(), files);  // and no temporary anywhere
}

// A replaced file keeps its mode and (as root) its owner and group; a
// symbolic link stays a link and its target is replaced; another hard link
// keeps the old content, as the README says.
TEST_P(Hostile, ReplacedFileKeepsModeOwnerAndLinks) {
    const auto expected = Expected();
    hosttest::WriteBytes(Out(), OlderResult);
    ASSERT_EQ(chmod(Out().c_str(), 0640), 0);
    const bool root = IsRoot();
    if (root) {
        ASSERT_EQ(chown(Out().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(link(Out().c_str(), (dir / "hard.wav").c_str()), 0);
    fs::create_symlink("out.wav", dir / "link.wav");

    const auto run = Sh(Process("quadspread", In(), dir / "link.wav"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(S_ISLNK(ModeOf(dir / "link.wav")));
    EXPECT_EQ(hosttest::ReadSound(Out()).samples, expected);
    struct stat st {};
    ASSERT_EQ(stat(Out().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(hosttest::ReadBytes(dir / "hard.wav"), OlderResult);
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"hard.wav", "in.wav", "link.wav", "out.wav"}));
}

// The container is chosen from the planned length: a WAV that would pass 4
// GiB is RF64, other 32-bit containers are refused at the start, 64-bit
// ones stay as they are.
TEST(LongOutput, ContainerIsPlannedFromTheLength) {
    const uint64_t last = (0xFFFFFFFFull - 4096) / 4;  // the longest stereo WAV
    const struct {
        const char *path;
        uint64_t frames;
        int major;  // 0: refused
    } cases[] = {
        {"a.wav", 0, SF_FORMAT_WAV},          {"a.wav", last, SF_FORMAT_WAV},
        {"a.wav", last + 1, SF_FORMAT_RF64},  {"a.wav", 1ull << 34, SF_FORMAT_RF64},
        {"a", last + 1, SF_FORMAT_RF64},      {"a.aiff", last, SF_FORMAT_AIFF},
        {"a.aiff", last + 1, 0},              {"a.au", last + 1, 0},
        {"a.w64", 1ull << 34, SF_FORMAT_W64}, {"a.caf", 1ull << 34, SF_FORMAT_CAF},
        {"a.flac", 1ull << 34, SF_FORMAT_FLAC},
    };
    for (const auto &c : cases) {
        if (c.major == 0) {
            try {
                quadfx::OutputFormatFor(c.path, 44100, 2, c.frames);
                ADD_FAILURE() << c.path << " " << c.frames << " accepted";
            } catch (const quadfx::HostError &e) {
                EXPECT_EQ(e.status, quadfx::ExitUsage);
                EXPECT_NE(std::string(e.what()).find("4 GiB"), std::string::npos) << e.what();
            }
            continue;
        }
        EXPECT_EQ(quadfx::OutputFormatFor(c.path, 44100, 2, c.frames) & SF_FORMAT_TYPEMASK, c.major)
            << c.path << " " << c.frames;
    }
    // The four decoded channels reach the limit sooner.
    EXPECT_EQ(quadfx::OutputFormatFor("a.wav", 44100, 4, last / 2 + 1) & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);

    // Planned long, written short: still an RF64 file that reads back whole.
    ScratchDir dir;
    {
        quadfx::OutputFile out(dir / "long.wav", 8000, 2, last + 1);
        const auto noise = hosttest::Noise(100, 3);
        out.WriteSamples(noise.data(), 100);
        out.Commit();
    }
    EXPECT_EQ(hosttest::ReadBytes(dir / "long.wav").substr(0, 4), "RF64");
    EXPECT_EQ(hosttest::ReadSound(dir / "long.wav").samples, hosttest::Noise(100, 3));
}

// Through the command line: an AIFF that would pass 4 GiB is refused before
// anything is written.
TEST_P(Hostile, LongAiffIsRefusedAtTheStart) {
    const auto run = Sh(Process("quadspread", In(), dir / "long.aiff", "--tail 150000"));
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("use .wav (written as RF64)"), std::string::npos) << run.err;
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.wav"});
}

// ---- no temporary left, no false result --------------------------------------------

struct Death {
    const char *name;
    const char *deliverable;
    int signal;         // MISBEHAVE_SIGNAL for raises_block, else 0
    bool batch;         // two files with --jobs 2: the death may come on a worker thread
    bool unnamedOnly;   // nothing can clean up after it on the named path
};

const Death kDeaths[] = {
    {"Sigpipe", "raises_block", SIGPIPE, false, false},
    {"Sigxfsz", "raises_block", SIGXFSZ, false, false},
    {"Sigusr1", "raises_block", SIGUSR1, false, false},
    {"Sigalrm", "raises_block", SIGALRM, false, false},
    {"Sigxcpu", "raises_block", SIGXCPU, false, false},
    {"Sigterm", "raises_block", SIGTERM, false, false},
    {"Sigkill", "raises_block", SIGKILL, false, true},
    {"SigkillInABatch", "raises_block", SIGKILL, true, true},
    {"CrashOnAWorker", "crashes_block", 0, true, false},
    {"StackOverflow", "overflows_block", 0, false, false},
    {"StackOverflowOnAWorker", "overflows_block", 0, true, false},
};

// Every death in the middle of a run leaves the folder as it was: no
// output, no temporary, an older output untouched; and none of them is a
// success.
TEST_P(Hostile, NoDeathLeavesATemporary) {
    hosttest::WriteShorts(dir / "second.wav", hosttest::Noise(InputFrames, 2), 2, 8000);
    fs::create_directory(dir / "o");
    hosttest::WriteBytes(dir / "o/in.wav", OlderResult);
    for (const Death &d : kDeaths) {
        if (d.unnamedOnly && std::string(GetParam().env) != "") continue;
        SCOPED_TRACE(d.name);
        const std::string env = d.signal ? "MISBEHAVE_SIGNAL=" + std::to_string(d.signal) + " " : "";
        const std::string command =
            d.batch ? std::string(GetParam().env) + "\"$QUADFX\" process '" + Misbehaving(d.deliverable) +
                          "' --out-dir '" + dir / "o" + "' '" + In() + "' '" + dir / "second.wav" +
                          "' --jobs 2 --quiet --block 100"
                    : Process(Misbehaving(d.deliverable), In(), dir / "o/in.wav", "--block 100");
        const auto run = Sh(env + "exec " + command);
        EXPECT_FALSE(run.timedOut);
        // It died as planned (a sanitizer turns a crash into a report and an exit).
        if (d.signal) {
            EXPECT_EQ(run.signal, d.signal) << run.Describe() << ": " << run.err;
        } else {
            EXPECT_TRUE(run.Crashed()) << run.Describe() << ": " << run.err;
        }
        EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.wav", "o", "second.wav"}));
        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(dir / "o")) left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        // A batch may have finished second.wav before the death; that one is complete.
        left.erase(std::remove(left.begin(), left.end(), "second.wav"), left.end());
        EXPECT_EQ(left, std::vector<std::string>{"in.wav"});
        EXPECT_EQ(hosttest::ReadBytes(dir / "o/in.wav"), OlderResult);
        fs::remove(dir / "o/second.wav");
    }
}

// A real file-size limit (SIGXFSZ from the kernel, not raised): the run
// dies or fails, and leaves nothing.
TEST_P(Hostile, FileSizeLimitLeavesNothing) {
    hosttest::WriteShorts(dir / "long.wav", hosttest::Noise(20000, 4), 2, 8000);  // 80 kB
    const auto run = Sh("ulimit -f 16; exec " + Process("quadspread", dir / "long.wav", Out()));
    EXPECT_NE(run.exitCode, 0) << run.Describe();
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.wav", "long.wav"}));
}

// A write the file system refuses (the size limit with SIGXFSZ ignored:
// EFBIG): on a short file the last samples go out while the output is
// committed, on a longer one during the run. Either way one line names the
// output, the file it would replace keeps its bytes and nothing is left.
TEST_P(Hostile, RefusedWriteKeepsTheReplacedFile) {
    struct Case {
        uint32_t frames;
        int limitKiB;
    };
    for (const Case c : {Case{20000, 16}, Case{200000, 300}}) {
        SCOPED_TRACE(c.frames);
        hosttest::WriteShorts(dir / "long.wav", hosttest::Noise(c.frames, 4), 2, 8000);
        hosttest::WriteBytes(Out(), OlderResult);
        const auto run = Sh("ulimit -f " + std::to_string(c.limitKiB) + "; trap '' XFSZ; exec " +
                            Process("quadspread", dir / "long.wav", Out()));
        EXPECT_EQ(run.exitCode, 1) << run.Describe() << ": " << run.err;
        EXPECT_EQ(run.err.rfind("quadfx: error: writing " + Out() + " failed: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(hosttest::ReadBytes(Out()), OlderResult);
        EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.wav", "long.wav", "out.wav"}));
    }
}

// A signal ignored when quadfx started (nohup, a background job) stays
// ignored: the run goes on and succeeds.
TEST_P(Hostile, IgnoredSignalsStayIgnored) {
    for (const int sig : {SIGHUP, SIGINT, SIGPIPE}) {
        SCOPED_TRACE(sig);
        const auto run = Sh("trap '' " + std::to_string(sig) + "; MISBEHAVE_SIGNAL=" + std::to_string(sig) +
                            " exec " + Process(Misbehaving("raises_block"), In(), Out(), "--block 100"));
        EXPECT_EQ(run.exitCode, 0) << run.Describe() << ": " << run.err;
        EXPECT_EQ(hosttest::ReadSound(Out()).frames(), InputFrames);
        EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.wav", "out.wav"}));
        fs::remove(Out());
    }
}

// An operator that ends the process with exit(0), in a block or while it
// is loaded, makes a failed run with one line; one that leaves a thread
// running does not turn a finished run into a crash.
TEST_P(Hostile, OperatorEndingTheProcessIsAFailure) {
    for (const std::string &op : {Misbehaving("exits_block"), Misbehaving("ends-process/exits_on_load")}) {
        SCOPED_TRACE(op);
        hosttest::WriteBytes(Out(), OlderResult);
        const auto run = Sh(Process(op, In(), Out(), "--block 100"));
        EXPECT_EQ(run.exitCode, 1) << run.Describe() << ": " << run.err;
        EXPECT_EQ(run.err, "quadfx: error: an operator ended the process before the run was done\n");
        EXPECT_EQ(hosttest::ReadBytes(Out()), OlderResult);
        EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.wav", "out.wav"}));
    }
    const auto run = Sh(Process(Misbehaving("lingering_thread"), In(), Out(), "--block 100"));
    EXPECT_EQ(run.exitCode, 0) << run.Describe() << ": " << run.err;
    EXPECT_FALSE(run.Crashed());
    EXPECT_EQ(hosttest::ReadSound(Out()).samples, hosttest::ReadSound(In()).samples);
}

// More outputs open at once than the named path's clean-up table holds:
// the one too many is refused rather than left unprotected; unnamed outputs
// need no table. None leaves a file.
TEST_P(Hostile, ManyOutputsAtOnce) {
    const bool named = std::string(GetParam().env) != "";
    if (named) setenv("QUADFX_NAMED_TEMPORARY", "1", 1);
    std::vector<std::unique_ptr<quadfx::OutputFile>> outputs;
    std::string refusal;
    try {
        for (int i = 0; i < 600; ++i)
            outputs.push_back(std::make_unique<quadfx::OutputFile>(dir / ("o" + std::to_string(i) + ".wav"), 8000));
    } catch (const quadfx::HostError &e) {
        refusal = e.what();
    }
    if (named) unsetenv("QUADFX_NAMED_TEMPORARY");
    EXPECT_EQ(outputs.size(), named ? 512u : 600u) << refusal;
    if (named) {
        EXPECT_NE(refusal.find("more than 512 outputs at once"), std::string::npos) << refusal;
    }
    outputs.clear();
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"in.wav"});
}

// --jobs is bounded, and when the system allows fewer threads than asked
// (thread stacks of 1 GiB under a 3 GB address-space limit: room for two)
// the threads there are do the work.
TEST(ThreadLimits, ABatchRunsWithTheThreadsThereAre) {
#if defined(QUADFX_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    rlimit stack{}, space{};
    getrlimit(RLIMIT_STACK, &stack);
    getrlimit(RLIMIT_AS, &space);
    if (stack.rlim_max < (1ull << 30) || space.rlim_max < 3000000ull * 1024)
        GTEST_SKIP() << "the hard limits do not allow 1 GiB stacks under a 3 GB address space";
    ScratchDir dir;
    fs::create_directory(dir / "o");
    std::string inputs;
    for (int i = 0; i < 24; ++i) {
        const std::string name = dir / ("in" + std::to_string(i) + ".wav");
        hosttest::WriteShorts(name, hosttest::Noise(1000, i), 2, 8000);
        inputs += " '" + name + "'";
    }
    const auto run = Sh("ulimit -s 1048576; ulimit -v 3000000; exec \"$QUADFX\" process quadspread --out-dir '" + dir / "o" +
                        "' --jobs 1000000 --quiet" + inputs);
    EXPECT_EQ(run.exitCode, 0) << run.Describe() << ": " << run.err;
    EXPECT_FALSE(run.Crashed());
    size_t written = 0;
    for (const auto &entry : fs::directory_iterator(dir / "o")) written += entry.is_regular_file();
    EXPECT_EQ(written, 24u);
#endif
}

// ---- pipes and streams ------------------------------------------------------------------

// stderr on a terminal: the command runs under sh with fd 2 a new pty.
int RunWithTerminalStderr(const std::string &script) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, STDERR_FILENO);
        close(master);
        close(slave);
        execl("/bin/sh", "sh", "-c", ("QUADFX='" QUADFX_BIN "'; " + script).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(slave);
    fcntl(master, F_SETFL, O_NONBLOCK);
    int status = 0;
    char drain[4096];
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
        while (read(master, drain, sizeof drain) > 0) {
        }
        if (waited > 6000) {  // 60 s: it hangs
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(master);
            return -2;
        }
        usleep(10000);
    }
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every input is opened once, so a pipe or a FIFO works with the progress
// bar on, and standard input and output work as "-". A WAV whose data size
// is 0xFFFFFFFF (as a writer to a pipe leaves it) is read to its end.
TEST_P(Hostile, PipesAndStreamsAreReadOnce) {
    const auto expected = Expected();
    const std::string in = In(), out = Out();
    // Without --quiet: the bar is what opened the input a second time.
    const std::string loud = std::string(GetParam().env) + "\"$QUADFX\" process quadspread ";
    EXPECT_EQ(RunWithTerminalStderr("cat '" + in + "' | " + loud + "/dev/stdin '" + out + "' > /dev/null"), 0);
    EXPECT_EQ(hosttest::ReadSound(out).samples, expected);
    fs::remove(out);

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(RunWithTerminalStderr("cat '" + in + "' > '" + dir / "fifo" + "' & " + loud + "'" + dir / "fifo" +
                                    "' '" + out + "' > /dev/null"),
              0);
    EXPECT_EQ(hosttest::ReadSound(out).samples, expected);
    fs::remove(out);

    // A stream of unknown length, from standard input to standard output.
    std::string bytes = hosttest::ReadBytes(in);
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    bytes.replace(data + 4, 4, "\xff\xff\xff\xff");
    bytes.replace(4, 4, "\xff\xff\xff\xff");
    hosttest::WriteBytes(dir / "stream.wav", bytes);
    auto run = Sh("cat '" + dir / "stream.wav" + "' | " + std::string(GetParam().env) +
                  "\"$QUADFX\" process quadspread - - > '" + dir / "piped.wav" + "'");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("quadspread: 300 frames"), std::string::npos) << run.err;  // the summary
    EXPECT_EQ(hosttest::ReadSound(dir / "piped.wav").samples, expected);
    // The same file from disk.
    run = Sh(Process("quadspread", dir / "stream.wav", out));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(hosttest::ReadSound(out).samples, expected);
}

// The bar fits the terminal however narrow, and shows no percentage while
// the length is unknown.
TEST(ProgressBar, FitsTheTerminal) {
    for (const int width : {10, 20, 41, 80, 300}) {
        for (const uint64_t total : {uint64_t{0}, uint64_t{1000}}) {
            const std::string line = quadfx::Progress::Line(500, total, 12.5, width);
            ASSERT_EQ(line.front(), '\r');
            EXPECT_LT(line.size() - 1, static_cast<size_t>(width)) << width << " " << line;
            const bool percent = line.find('%') != std::string::npos;
            if (total == 0 || width >= 20) {
                EXPECT_EQ(percent, total != 0) << width << " " << line;
            }
        }
    }
    EXPECT_NE(quadfx::Progress::Line(500, 1000, 1, 80).find(" 50%"), std::string::npos);
}

// ---- clear errors, found early -------------------------------------------------------------

// A bad OUT is refused before the input is even opened: the input here is
// a FIFO nobody writes, which quadfx would wait on for ever.
TEST_P(Hostile, BadOutputIsRefusedBeforeTheInputIsRead) {
    ASSERT_EQ(mkfifo((dir / "silent").c_str(), 0600), 0);
    hosttest::WriteBytes(dir / "plain", "a file");
    const struct {
        std::string out;
        const char *message;
    } cases[] = {
        {"", "the output name is empty"},
        {dir.path, "is a folder"},
        {dir / "sub/", "names a folder"},
        {dir / "missing/out.wav", "does not exist"},
        {dir / "plain/out.wav", "is not a folder"},
        {dir / "silent", "is the input file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        const auto run = Sh("exec " + Process("quadspread", dir / "silent", c.out), 20);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    if (!IsRoot()) {  // root may write anywhere
        fs::create_directory(dir / "locked");
        chmod((dir / "locked").c_str(), 0500);
        const auto run = Sh("exec " + Process("quadspread", dir / "silent", dir / "locked/out.wav"), 20);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find("cannot write in the output folder"), std::string::npos) << run.err;
    }
}

// An OUT name up to the longest a folder takes works on both paths.
TEST_P(Hostile, LongestNameIsWritten) {
    std::string name;
    while (name.size() + 3 + 4 <= 255) name += "\xe9\x9f\xb3";  // a CJK character, 3 bytes
    name += ".wav";
    ASSERT_LE(name.size(), 255u);
    ASSERT_GT(name.size(), 241u);
    const auto run = Sh(Process("quadspread", In(), dir / name));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"in.wav", name}));
}

// Messages that name the real cause, once.
TEST(Messages, NameTheCauseOnce) {
    ScratchDir dir;
    // The reverb's rooms need some hundreds of Hz; at 100 Hz it cannot start.
    if (fs::exists(std::string(QUADFX_PLUGIN_DIR) + "/quadverb.so")) {
        hosttest::WriteShorts(dir / "100hz.wav", std::vector<int16_t>(400, 0), 2, 100);
        const auto run = Sh("\"$QUADFX\" process quadverb '" + dir / "100hz.wav" + "' '" + dir / "o.wav" + "'");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("100 Hz is too low a rate for its design, which needs at least"), std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("memory"), std::string::npos) << run.err;
    }

    // A damaged MP3: the decoder's complaints become part of one line.
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        SNDFILE *f = sf_open((dir / "t.mp3").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        const auto noise = hosttest::Noise(44100, 7);
        sf_writef_short(f, noise.data(), 44100);
        sf_close(f);
        std::string bytes = hosttest::ReadBytes(dir / "t.mp3");
        uint32_t lcg = 3;
        for (size_t k = 2000; k + 2000 < bytes.size(); k += 97) {
            lcg = lcg * 1664525u + 1013904223u;
            bytes[k] = static_cast<char>(lcg >> 24);
        }
        hosttest::WriteBytes(dir / "bad.mp3", bytes);
        const auto run = Sh("\"$QUADFX\" process quadspread '" + dir / "bad.mp3" + "' '" + dir / "o.wav" + "' --quiet");
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.find("[src/"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("the decoder reported"), std::string::npos) << run.err;
    }

    // A batch: a usage error once, before any file; a file's name once in its message.
    fs::create_directory(dir / "o");
    hosttest::WriteShorts(dir / "a.wav", hosttest::Noise(100, 1), 2, 8000);
    auto run = Sh("\"$QUADFX\" process quadspread --out-dir '" + dir / "o" + "' '" + dir / "a.wav" + "' '" +
                  dir / "b.wav" + "' --block 0");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "quadfx: error: --block takes 1..1048576 frames\n");
    run = Sh("\"$QUADFX\" process quadspread --out-dir '" + dir / "o" + "' '" + dir / "a.wav" + "' '" + dir / "b.wav" +
             "' --quiet");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    const std::string b = dir / "b.wav";
    EXPECT_EQ(run.err.find(b), run.err.rfind(b)) << run.err;
}

}  // namespace
