// Runs a program as a child process with a time limit, for tests of the
// command-line host: its exit status or the signal that ended it, and what
// it wrote to stdout and stderr.
#ifndef QUADFX_TESTS_CHILD_PROCESS_H
#define QUADFX_TESTS_CHILD_PROCESS_H

#include <string>
#include <vector>

namespace qtest {

struct ChildRun {
    bool started = false;   // the program could be run at all
    bool timedOut = false;  // still running at the limit: killed with SIGKILL
    int exitCode = -1;      // its exit status when it exited, else -1
    int signal = 0;         // the signal that ended it (SIGKILL after a time-out), else 0
    std::string out;        // everything it wrote to stdout
    std::string err;        // and to stderr

    // Whether it ended by a signal other than the time-out's, or by a
    // sanitizer's report of one (a sanitizer turns a fault into an exit).
    bool Crashed() const;
    // "exit 1", "signal 11", "timed out".
    std::string Describe() const;
};

// Runs argv[0] (a path) with argv, stdin from /dev/null, for at most
// timeoutSeconds of wall time.
ChildRun RunChild(const std::vector<std::string> &argv, double timeoutSeconds);

}  // namespace qtest

#endif
