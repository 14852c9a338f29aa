// The host's log of CLAP 1.1 (ext/log.h), which the CLAP headers of
// dpf-source leave out: the same ABI, declared here.
#ifndef QUADFX_PLUGINS_CLAP_LOG_H
#define QUADFX_PLUGINS_CLAP_LOG_H

#include <clap/host.h>

extern "C" {

static constexpr const char CLAP_EXT_LOG[] = "clap.log";

enum {
    CLAP_LOG_DEBUG = 0,
    CLAP_LOG_INFO = 1,
    CLAP_LOG_WARNING = 2,
    CLAP_LOG_ERROR = 3,
    CLAP_LOG_FATAL = 4,
    CLAP_LOG_HOST_MISBEHAVING = 5,
    CLAP_LOG_PLUGIN_MISBEHAVING = 6,
};
typedef int32_t clap_log_severity;

typedef struct clap_host_log {
    // [thread-safe]
    void(CLAP_ABI *log)(const clap_host_t *host, clap_log_severity severity, const char *msg);
} clap_host_log_t;
}

#endif
