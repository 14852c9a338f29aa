// What an audio thread executes inside run() allocates nothing, takes no
// lock and makes no system call, for every plug-in, at several block sizes,
// through a setting change (a new instance prepared, swapped in and
// crossfaded, the old one sent away) and, for the moving ones, a stopped
// transport, a roll and a relocation.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/core/core.h"
#include "tests/plugins/lv2/lv2_test_host.h"
#include "tests/support/deliverables.h"
#include "tests/support/heap_watch.h"

namespace {

using qtest::lv2::HostSetup;
using qtest::lv2::TestHost;

constexpr uint32_t HostMaximum = 8192;

// ---- locks: pthread_mutex_lock of every library goes through here ----------

thread_local bool tCountLocks = false;
std::atomic<int> gLocks{0};

using LockFn = int (*)(pthread_mutex_t *);
LockFn RealLock() {
    static LockFn real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return real;
}
const LockFn kResolvedAtStart = RealLock();

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t *m) {
    if (tCountLocks) gLocks.fetch_add(1, std::memory_order_relaxed);
    return RealLock()(m);
}

namespace {

// A test signal: a tone under noise, 16-bit values in float.
void MakeSignal(size_t frames, std::vector<float> &left, std::vector<float> &right) {
    left.resize(frames);
    right.resize(frames);
    uint32_t seed = 12345;
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = static_cast<double>(seed >> 16) / 65536.0 - 0.5;
        const double tone = std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0);
        left[i] = static_cast<float>(std::lround(8000 * tone + 4000 * noise)) / 32768.0f;
        right[i] = static_cast<float>(std::lround(6000 * tone - 3000 * noise)) / 32768.0f;
    }
}

// A control to change and the value to change it to: the first gadget, to
// another value of its range; the span for an operator without gadgets
// that moves; none for a fixed one without settings.
bool SomethingToChange(const std::string &name, std::string &symbol, float &value) {
    std::string why;
    const auto *op = quadfx::plugin::SharedOperator(qtest::lv2::BundleDir() + "/operators/" + name + ".so", &why);
    if (!op) return false;
    for (const auto &c : quadfx::plugin::DescribePlugin(*op).controls) {
        symbol = c.symbol;
        value = c.defaultValue == c.maximum ? c.minimum : c.maximum;
        if (c.kind == quadfx::plugin::ControlKind::Span) value = 0.5f;
        return true;
    }
    return false;
}

// The cycles of one run: what changes before cycle k.
struct Script {
    std::string name;
    uint32_t block;
    size_t frames = 24000;
    std::string symbol;
    float value = 0;
    bool change = false;
    bool moving = false;

    Script(std::string n, uint32_t b) : name(std::move(n)), block(b) {
        change = SomethingToChange(name, symbol, value);
        moving = quadfx::plugin::MovesOverSpan(name);
    }
    // Called before each cycle, with the cycle's first frame.
    void Before(TestHost &host, size_t at) const {
        const size_t third = frames / 3;
        if (change && at >= third && at < third + block) host.SetControl(symbol, value);
        if (moving) {
            if (at == 0) host.SendPosition(0, false);
            if (at >= frames / 6 && at < frames / 6 + block) host.SendPosition(0, true);
            if (at >= frames / 2 && at < frames / 2 + block) host.SendPosition(100000, true);
        }
    }
};

class AudioThread : public testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(AudioThread, AllocatesNothingInRun) {
    if (!qtest::heap::Available()) GTEST_SKIP() << "no heap watch under the sanitizers";
    const auto &[name, block] = GetParam();
    TestHost host(name, HostSetup{48000, HostMaximum, true});
    ASSERT_TRUE(host.Ok()) << host.Error();
    const Script script(name, block);
    std::vector<float> left, right, outLeft(block), outRight(block);
    MakeSignal(script.frames, left, right);

    uint32_t allocations = 0, frees = 0;
    qtest::heap::BeginSession();
    for (size_t at = 0; at < script.frames; at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, script.frames - at));
        script.Before(host, at);
        qtest::heap::Arm(0);
        host.RunAudio(left.data() + at, right.data() + at, outLeft.data(), outRight.data(), n);
        const auto activity = qtest::heap::Disarm();
        allocations += activity.attempts;
        frees += activity.frees;
        host.RunWorker();
    }
    qtest::heap::EndSession();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    for (const auto &line : host.Log()) EXPECT_EQ(line.find("silent"), std::string::npos) << line;
}

// ---- system calls: counted by a seccomp filter on the audio thread ----------

std::atomic<int> gSyscalls{0};
std::atomic<long> gFirstSyscall{-1};

void OnSyscall(int, siginfo_t *info, void *context) {
    gSyscalls.fetch_add(1, std::memory_order_relaxed);
    long expected = -1;
    gFirstSyscall.compare_exchange_strong(expected, info->si_syscall);
    // The call fails instead of happening.
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// Traps every system call of the calling thread but the return from the
// trap's handler and the thread's own end.
bool TrapSystemCalls() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

struct ChildResult {
    int syscalls = -1;
    long firstSyscall = -1;
    int locks = -1;
};

// Runs the script in a child process: the host and its worker on the
// child's main thread, run() on a second thread under the filter; the two
// hand over by spinning on atomics, which needs no system call.
ChildResult RunWatched(const Script &script) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        ChildResult result;
        TestHost host(script.name, HostSetup{48000, HostMaximum, true});
        std::vector<float> left, right, outLeft(script.block), outRight(script.block);
        MakeSignal(script.frames, left, right);
        struct sigaction action {};
        action.sa_sigaction = OnSyscall;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
        std::atomic<int> turn{0};  // 0: worker's, 1: audio's, 2: done
        std::atomic<bool> trapped{false}, failed{false};
        size_t cycleAt = 0;
        std::thread audio([&] {
            if (!TrapSystemCalls()) failed = true;
            tCountLocks = true;
            trapped = true;
            for (;;) {
                int t;
                while ((t = turn.load(std::memory_order_acquire)) == 0) __builtin_ia32_pause();
                if (t == 2) break;
                const size_t at = cycleAt;
                const auto n = static_cast<uint32_t>(std::min<size_t>(script.block, script.frames - at));
                host.RunAudio(left.data() + at, right.data() + at, outLeft.data(), outRight.data(), n);
                turn.store(0, std::memory_order_release);
            }
            tCountLocks = false;
            result.syscalls = gSyscalls.load();
            result.firstSyscall = gFirstSyscall.load();
            result.locks = gLocks.load();
            turn.store(3, std::memory_order_release);
            // Ending this thread makes system calls of its own: they do not count.
            for (;;) __builtin_ia32_pause();
        });
        while (!trapped && !failed) __builtin_ia32_pause();
        if (!failed) {
            for (cycleAt = 0; cycleAt < script.frames; cycleAt += script.block) {
                script.Before(host, cycleAt);
                turn.store(1, std::memory_order_release);
                while (turn.load(std::memory_order_acquire) != 0) __builtin_ia32_pause();
                host.RunWorker();
            }
            turn.store(2, std::memory_order_release);
            while (turn.load(std::memory_order_acquire) != 3) __builtin_ia32_pause();
        }
        if (write(pipeFds[1], &result, sizeof result) != sizeof result) _exit(2);
        _exit(failed ? 3 : 0);
    }
    close(pipeFds[1]);
    ChildResult result;
    const ssize_t got = read(pipeFds[0], &result, sizeof result);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof result) result.syscalls = -2;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) result.syscalls = -3;
    return result;
}

class AudioThreadCalls : public testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(AudioThreadCalls, MakesNoSystemCallAndTakesNoLock) {
    const auto &[name, block] = GetParam();
    {
        TestHost probe(name);
        ASSERT_TRUE(probe.Ok()) << probe.Error();
    }
    const ChildResult r = RunWatched(Script(name, block));
    if (r.syscalls == -3) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_GE(r.syscalls, 0) << "the watched child failed";
    EXPECT_EQ(r.syscalls, 0) << "first system call: " << r.firstSyscall;
    EXPECT_EQ(r.locks, 0);
}

std::string CaseName(const testing::TestParamInfo<std::tuple<std::string, uint32_t>> &info) {
    return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Plugins, AudioThread,
                         testing::Combine(testing::ValuesIn(qtest::DeliverableNames()),
                                          testing::Values(1u, 37u, 4096u, HostMaximum)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Plugins, AudioThreadCalls,
                         testing::Combine(testing::ValuesIn(qtest::DeliverableNames()),
                                          testing::Values(37u, HostMaximum)),
                         CaseName);

}  // namespace
