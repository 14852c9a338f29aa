// What an audio thread executes inside a CLAP plug-in's process()
// allocates nothing, takes no lock and makes no system call, for every
// plug-in at two block sizes, through a setting change (the new instance
// prepared by the plug-in's own worker thread, swapped in and crossfaded)
// and, for the moving ones, a stopped transport, a roll and a relocation.
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/core/core.h"
#include "tests/plugins/clap/clap_test_host.h"
#include "tests/support/deliverables.h"
#include "tests/support/heap_watch.h"

namespace {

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

using qtest::clap::BlockTransport;
using qtest::clap::Module;
using qtest::clap::Plugin;

const Module &Bundle() {
    static const Module module(QUADFX_CLAP_DIR "/quadfx.clap");
    return module;
}

constexpr size_t Frames = 24000;

void Signal(std::vector<float> &left, std::vector<float> &right) {
    left.resize(Frames);
    right.resize(Frames);
    for (size_t i = 0; i < Frames; ++i) {
        left[i] = static_cast<float>(std::lround(8000 * std::sin(i * 0.0576))) / 32768.0f;
        right[i] = static_cast<float>(std::lround(6000 * std::sin(i * 0.031))) / 32768.0f;
    }
}

// The host's side of one run: the change before a cycle, the transport of it.
struct Script {
    std::string name;
    uint32_t block;
    int control = -1;
    double value = 0;
    bool moving = false;

    Script(std::string n, uint32_t b) : name(std::move(n)), block(b) {
        std::string why;
        const auto *op = quadfx::plugin::SharedOperator(QUADFX_CLAP_DIR "/operators/" + name + ".so", &why);
        if (!op) return;
        const auto spec = quadfx::plugin::DescribePlugin(*op);
        moving = spec.moving;
        if (spec.controls.empty()) return;
        const auto &c = spec.controls[0];
        control = 0;
        value = c.kind == quadfx::plugin::ControlKind::Span ? 0.5 : (c.defaultValue == c.maximum ? c.minimum : c.maximum);
    }
    BlockTransport Before(Plugin &plugin, size_t at) const {
        if (control >= 0 && at >= Frames / 3 && at < Frames / 3 + block) plugin.Set(control, value);
        BlockTransport t;
        if (!moving) return t;
        t.present = true;
        t.rolling = at >= Frames / 6;
        t.frame = at < Frames / 6 ? 0 : static_cast<int64_t>(at - Frames / 6) + (at >= Frames / 2 ? 100000 : 0);
        return t;
    }
};

// Lets the plug-in's worker (a thread of its own) answer between cycles
// without a system call on this thread.
void Pause() {
    for (int i = 0; i < 20000; ++i) __builtin_ia32_pause();
}

class ClapAudioThread : public testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(ClapAudioThread, AllocatesNothingInProcess) {
    if (!qtest::heap::Available()) GTEST_SKIP() << "no heap watch under the sanitizers";
    const auto &[name, block] = GetParam();
    Plugin plugin(Bundle(), "quadfx." + name);
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.Activate(48000, 8192));
    const Script script(name, block);
    std::vector<float> left, right, outLeft(block), outRight(block);
    Signal(left, right);
    uint32_t allocations = 0, frees = 0;
    qtest::heap::BeginSession();
    for (size_t at = 0; at < Frames; at += block) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(block, Frames - at));
        const BlockTransport t = script.Before(plugin, at);
        qtest::heap::Arm(0);
        plugin.Process(left.data() + at, right.data() + at, outLeft.data(), outRight.data(), n, t);
        const auto activity = qtest::heap::Disarm();
        allocations += activity.attempts;
        frees += activity.frees;
        Pause();
    }
    qtest::heap::EndSession();
    plugin.Deactivate();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    for (const auto &line : plugin.Log()) EXPECT_EQ(line.find("silent"), std::string::npos) << line;
}

std::atomic<int> gSyscalls{0};
std::atomic<long> gFirstSyscall{-1};

void OnSyscall(int, siginfo_t *info, void *context) {
    gSyscalls.fetch_add(1, std::memory_order_relaxed);
    long expected = -1;
    gFirstSyscall.compare_exchange_strong(expected, info->si_syscall);
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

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

// In a child process: the plug-in activated on the main thread (its worker
// starts there), every process() call on a second thread under the filter.
ChildResult RunWatched(const Script &script) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        ChildResult result;
        Plugin plugin(Bundle(), "quadfx." + script.name);
        if (!plugin.Ok() || !plugin.Activate(48000, 8192)) _exit(4);
        std::vector<float> left, right, outLeft(script.block), outRight(script.block);
        Signal(left, right);
        struct sigaction action {};
        action.sa_sigaction = OnSyscall;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
        std::atomic<int> done{0};
        bool failed = false;
        std::thread audio([&] {
            if (!TrapSystemCalls()) failed = true;
            tCountLocks = true;
            for (size_t at = 0; !failed && at < Frames; at += script.block) {
                const auto n = static_cast<uint32_t>(std::min<size_t>(script.block, Frames - at));
                const BlockTransport t = script.Before(plugin, at);
                plugin.Process(left.data() + at, right.data() + at, outLeft.data(), outRight.data(), n, t);
                Pause();
            }
            tCountLocks = false;
            result.syscalls = gSyscalls.load();
            result.firstSyscall = gFirstSyscall.load();
            result.locks = gLocks.load();
            done.store(1, std::memory_order_release);
            for (;;) __builtin_ia32_pause();  // its end makes system calls that do not count
        });
        while (!done.load(std::memory_order_acquire)) __builtin_ia32_pause();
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

class ClapAudioThreadCalls : public testing::TestWithParam<std::tuple<std::string, uint32_t>> {};

TEST_P(ClapAudioThreadCalls, MakesNoSystemCallAndTakesNoLock) {
    const auto &[name, block] = GetParam();
    ASSERT_TRUE(Bundle().Ok()) << Bundle().Error();
    const ChildResult r = RunWatched(Script(name, block));
    if (r.syscalls == -3) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_GE(r.syscalls, 0) << "the watched child failed";
    EXPECT_EQ(r.syscalls, 0) << "first system call: " << r.firstSyscall;
    EXPECT_EQ(r.locks, 0);
}

std::string CaseName(const testing::TestParamInfo<std::tuple<std::string, uint32_t>> &info) {
    return std::get<0>(info.param) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Plugins, ClapAudioThread,
                         testing::Combine(testing::ValuesIn(qtest::DeliverableNames()), testing::Values(37u, 8192u)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Plugins, ClapAudioThreadCalls,
                         testing::Combine(testing::ValuesIn(qtest::DeliverableNames()), testing::Values(37u, 8192u)),
                         CaseName);

}  // namespace
