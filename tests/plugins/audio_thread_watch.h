// What a plug-in's audio thread executes, watched in a child process: the
// system calls it makes (a seccomp filter on that thread alone makes each one
// fail and counts it) and the mutexes it locks (pthread_mutex_lock is
// interposed; the test executable must export it:
// -Wl,--export-dynamic-symbol=pthread_mutex_lock). Compile
// audio_thread_watch.cpp into the test executable itself.
#ifndef QUADFX_TESTS_PLUGINS_AUDIO_THREAD_WATCH_H
#define QUADFX_TESTS_PLUGINS_AUDIO_THREAD_WATCH_H

#include <cstddef>
#include <functional>

namespace qtest::plugins {

struct AudioThreadCalls {
    int syscalls = -1;       // -2: the child failed; -3: no seccomp here (skip)
    long firstSyscall = -1;  // the number of the first one made
    int locks = -1;
};

// In a child: prepare() on its main thread (load, create, activate: threads
// the plug-in starts there are not watched), then audio() on a second thread
// under the filter.
AudioThreadCalls WatchAudioThread(const std::function<bool()> &prepare, const std::function<void()> &audio);

// The same in turns, for a host whose worker runs between its audio
// thread's cycles: step(i) on the watched thread, then between(i) on the
// child's main thread, for i from 0 to steps - 1. The two hand over by
// spinning on an atomic, which needs no system call.
AudioThreadCalls WatchAudioSteps(const std::function<bool()> &prepare, size_t steps,
                                 const std::function<void(size_t)> &step,
                                 const std::function<void(size_t)> &between);

}  // namespace qtest::plugins

#endif
