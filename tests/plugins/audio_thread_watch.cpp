// The audio thread's system calls and locks, counted in a child process.
#include "tests/plugins/audio_thread_watch.h"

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
#include <cerrno>
#include <cstddef>
#include <thread>

namespace {

// Set only on the watched thread, so locks taken by other threads pass through uncounted.
thread_local bool tCountLocks = false;
std::atomic<int> gLocks{0};

using LockFn = int (*)(pthread_mutex_t *);
LockFn RealLock() {
    static LockFn real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return real;
}
// Looking the function up at start-up keeps dlsym, which may itself lock or make system calls, off
// the watched thread.
const LockFn kResolvedAtStart = RealLock();

std::atomic<int> gSyscalls{0};
std::atomic<long> gFirstSyscall{-1};

// Runs on the thread that was trapped, so it uses nothing but atomics. The exchange succeeds only
// while the value is -1, which keeps the first call's number.
void OnSyscall(int, siginfo_t *info, void *context) {
    gSyscalls.fetch_add(1, std::memory_order_relaxed);
    long expected = -1;
    gFirstSyscall.compare_exchange_strong(expected, info->si_syscall);
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;  // it fails instead
}

// Traps every system call of the calling thread but the return from the
// trap's handler and the thread's own end.
bool TrapSystemCalls() {
    // Each comparison falls through to its ALLOW on a match and skips it otherwise. Without
    // rt_sigreturn the handler's own return would trap again.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after giving up new privileges.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace

// Takes the place of the library's function for the whole program, then forwards to it. Other ways
// of locking, such as pthread_mutex_trylock, are not counted.
extern "C" int pthread_mutex_lock(pthread_mutex_t *m) {
    if (tCountLocks) gLocks.fetch_add(1, std::memory_order_relaxed);
    return RealLock()(m);
}

namespace qtest::plugins {

// The work happens in a forked child because a filter cannot be removed once installed. The result
// returns through the pipe as raw bytes.
AudioThreadCalls WatchAudioSteps(const std::function<bool()> &prepare, size_t steps,
                                 const std::function<void(size_t)> &step,
                                 const std::function<void(size_t)> &between) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        AudioThreadCalls result;
        // Nothing is written in this case, so the parent reads 0 bytes and reports -2.
        if (!prepare()) _exit(4);
        struct sigaction action {};
        action.sa_sigaction = OnSyscall;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
        // 0: the main thread's turn, 1: the watched thread's, 2: all done.
        std::atomic<int> turn{0};
        // The threads hand over by spinning on atomics, since a blocking wait would itself lock or
        // make system calls. The release and acquire pairs also publish the plain variables
        // failed, current and result.
        std::atomic<bool> trapped{false}, done{false};
        bool failed = false;
        size_t current = 0;
        std::thread watched([&] {
            failed = !TrapSystemCalls();
            tCountLocks = true;
            trapped.store(true, std::memory_order_release);
            for (int t; !failed && (t = turn.load(std::memory_order_acquire)) != 2;) {
                if (t != 1) {
                    __builtin_ia32_pause();
                    continue;
                }
                step(current);
                turn.store(0, std::memory_order_release);
            }
            tCountLocks = false;
            result.syscalls = gSyscalls.load();
            result.firstSyscall = gFirstSyscall.load();
            result.locks = gLocks.load();
            done.store(true, std::memory_order_release);
            for (;;) __builtin_ia32_pause();  // its end makes system calls that do not count
        });
        while (!trapped.load(std::memory_order_acquire)) __builtin_ia32_pause();
        for (current = 0; !failed && current < steps; ++current) {
            turn.store(1, std::memory_order_release);
            while (turn.load(std::memory_order_acquire) != 0) __builtin_ia32_pause();
            // Runs on the main thread while the watched one waits, so its calls are neither
            // trapped nor counted.
            if (between) between(current);
        }
        turn.store(2, std::memory_order_release);
        while (!done.load(std::memory_order_acquire)) __builtin_ia32_pause();
        if (write(pipeFds[1], &result, sizeof result) != sizeof result) _exit(2);
        // _exit skips destructors, so the thread that is still spinning never has to be joined.
        _exit(failed ? 3 : 0);
    }
    // With the parent's write end closed, read returns when the child dies early instead of
    // waiting for ever.
    close(pipeFds[1]);
    AudioThreadCalls result;
    const ssize_t got = read(pipeFds[0], &result, sizeof result);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof result) result.syscalls = -2;
    // Checked last: a child whose filter failed still writes a full result, and -3 must replace
    // its zero counts.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) result.syscalls = -3;
    return result;
}

AudioThreadCalls WatchAudioThread(const std::function<bool()> &prepare, const std::function<void()> &audio) {
    return WatchAudioSteps(prepare, 1, [&](size_t) { audio(); }, nullptr);
}

}  // namespace qtest::plugins
