/*
 * Forks a child whose stdout and stderr lead into two pipes, collects both at once in a poll loop
 * until they close or the deadline passes, then reaps the child and decodes its wait status.
 * Reading the pipes together matters: a child blocked on one full pipe would never finish the
 * other. Failures before the child exists return a ChildRun with started still false.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace qtest {

bool ChildRun::Crashed() const {
    // A time-out also leaves SIGKILL in signal, so it must be ruled out here; Describe tests
    // timedOut first for the same reason.
    if (signal != 0 && !timedOut) return true;
    return err.find("Sanitizer:DEADLYSIGNAL") != std::string::npos || err.find("ERROR: AddressSanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos;
}

std::string ChildRun::Describe() const {
    if (!started) return "not started";
    if (timedOut) return "timed out";
    if (signal) return "signal " + std::to_string(signal);
    return "exit " + std::to_string(exitCode);
}

ChildRun RunChild(const std::vector<std::string> &argv, double timeoutSeconds) {
    ChildRun run;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return run;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return run;
    }
    // raw points into the strings of copy, so copy must outlive it unchanged. Both are built
    // before fork, leaving the child only system calls to make.
    std::vector<char *> raw;
    std::vector<std::string> copy = argv;
    for (std::string &a : copy) raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // dup2 clears close-on-exec on the new descriptor, so the program keeps 1 and 2 while the
        // original pipe ends vanish at execv.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execv(raw[0], raw.data());
        // Reached only when execv fails; the parent then sees started true and exit code 127.
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }
    run.started = true;

    // Drain both pipes until they close or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int openPipes = 2;
    while (openPipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --openPipes;
            }
        }
    }
    for (pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

}  // namespace qtest
