// liblogger.so: forwards loggerMessage to the sink bound on the calling
// thread, or writes one line to stderr when none is bound.
#include <cstdio>

#include "api/host_bridge.h"

namespace {
// initial-exec, as in libfxbridge.so: no allocation on a thread's first message.
__attribute__((tls_model("initial-exec"))) thread_local const LoggerSink *tSink = nullptr;
}

#define LOGGER_EXPORT __attribute__((visibility("default")))

extern "C" {

LOGGER_EXPORT const LoggerSink *loggerBind(const LoggerSink *sink) {
    const LoggerSink *previous = tSink;
    tSink = sink;
    return previous;
}

LOGGER_EXPORT int32_t loggerMessage(int32_t level, int32_t code, const char *source, uint32_t flag,
                                    const char *text) {
    if (tSink) {
        tSink->message(tSink->context, level, code, source, flag, text);
        return 0;
    }
    std::fprintf(stderr, "operator log: level %d code %d source %s flag 0x%08x text \"%s\"\n",
                 level, code, source ? source : "(null)", flag, text ? text : "(null)");
    return 0;
}

}  // extern "C"
