#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qtest::ui {

VirtualDisplay::VirtualDisplay(const std::string &screen) {
    int fds[2];
    if (pipe(fds)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: by default the server resets when its last client leaves,
    // refusing connections for a moment.
    const char *argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    pipe_ = fds[0];
    // The number and a newline, in as many writes as the server likes.
    std::string number;
    for (;;) {
        pollfd fd{pipe_, POLLIN, 0};
        char c;
        if (pid_ < 0 || poll(&fd, 1, 20000) <= 0 || read(pipe_, &c, 1) != 1) return;
        if (c == '\n') break;
        number += c;
    }
    if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) close(pipe_);
}

}  // namespace qtest::ui
