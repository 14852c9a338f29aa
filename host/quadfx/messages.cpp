// Messages other libraries print on stderr: the MPEG decoder reports each
// damaged frame there, several lines where quadfx gives one. stderr is
// replaced by a stream that passes text through, except on a thread that is
// inside a library call under a LibraryMessages, which keeps it instead.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/quadfx/quadfx.h"

namespace quadfx {

namespace {

// initial-exec, as in libfxbridge.so and liblogger.so: the plug-ins carry this
// file, and in a module a host opens, the general model would reach the
// variable through __tls_get_addr, which allocates on a thread's first use.
__attribute__((tls_model("initial-exec"))) thread_local LibraryMessages *gCatching = nullptr;

ssize_t WriteStderr(void *, const char *text, size_t size) {
    if (gCatching) {
        gCatching->Add(text, size);
        return static_cast<ssize_t>(size);
    }
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(STDERR_FILENO, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

void InstallLibraryMessageFilter() {
    cookie_io_functions_t io{};
    io.write = WriteStderr;
    FILE *filtered = fopencookie(nullptr, "w", io);
    if (!filtered) return;  // messages then pass as they are
    setvbuf(filtered, nullptr, _IONBF, 0);
    std::fflush(stderr);
    stderr = filtered;
}

LibraryMessages::Catch::Catch(LibraryMessages &messages) : previous_(gCatching) { gCatching = &messages; }
LibraryMessages::Catch::~Catch() {
    std::fflush(stderr);
    gCatching = previous_;
}

void LibraryMessages::Add(const char *text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (text[i] != '\n') {
            if (count_ == 0) first_.push_back(text[i]);
            continue;
        }
        ++count_;
    }
}

std::string LibraryMessages::First() const {
    // "[src/libmpg123/layer3.c:INT123_do_layer3():1801] error: dequantization failed!"
    std::string line = first_;
    if (!line.empty() && line.front() == '[') {
        const size_t close = line.find("] ");
        if (close != std::string::npos) line = line.substr(close + 2);
    }
    if (line.rfind("error: ", 0) == 0) line = line.substr(7);
    return line;
}

std::string LibraryMessages::Describe() const {
    if (count_ == 0) return "";
    return "the decoder reported " + std::to_string(count_) + (count_ == 1 ? " damaged frame" : " damaged frames") +
           ", the first: " + First();
}

}  // namespace quadfx
