// Whole-process benchmarks: the real quadfx binary run on files in a
// scratch folder, its CPU time taken from the kernel's account of it.
#ifndef QUADFX_BENCH_SUPPORT_QUADFX_RUN_H
#define QUADFX_BENCH_SUPPORT_QUADFX_RUN_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

namespace quadfx::bench {

// A scratch folder for a benchmark's files, removed at exit.
inline const std::filesystem::path &WorkDir(const std::string &name) {
    struct Folder {
        std::filesystem::path path;
        explicit Folder(const std::string &n)
            : path(std::filesystem::temp_directory_path() / ("quadfx-" + n + "-" + std::to_string(getpid()))) {
            std::filesystem::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder(name);
    return folder.path;
}

// Runs QUADFX_BIN with args, its standard output thrown away; returns its
// CPU seconds (user + system), or -1 when it failed.
inline double RunQuadfx(const std::vector<std::string> &args) {
    std::vector<std::string> all = {QUADFX_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int spawned = posix_spawn(&pid, QUADFX_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    const auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace quadfx::bench

#endif
