// The CLAP posix-fd-support extension (the headers of dpf-source lack it):
// the host watches a file descriptor on its main thread and calls the
// plug-in when it is ready. Declared as the CLAP interface defines it.
#ifndef QUADFX_PLUGINS_CLAP_POSIX_FD_H
#define QUADFX_PLUGINS_CLAP_POSIX_FD_H

#include <clap/plugin.h>

static const char CLAP_EXT_POSIX_FD_SUPPORT[] = "clap.posix-fd-support";

extern "C" {

enum {
    CLAP_POSIX_FD_READ = 1 << 0,
    CLAP_POSIX_FD_WRITE = 1 << 1,
    CLAP_POSIX_FD_ERROR = 1 << 2,
};
typedef uint32_t clap_posix_fd_flags_t;

typedef struct clap_plugin_posix_fd_support {
    void(CLAP_ABI *on_fd)(const clap_plugin_t *plugin, int fd, clap_posix_fd_flags_t flags);  // main thread
} clap_plugin_posix_fd_support_t;

typedef struct clap_host_posix_fd_support {
    bool(CLAP_ABI *register_fd)(const clap_host_t *host, int fd, clap_posix_fd_flags_t flags);
    bool(CLAP_ABI *modify_fd)(const clap_host_t *host, int fd, clap_posix_fd_flags_t flags);
    bool(CLAP_ABI *unregister_fd)(const clap_host_t *host, int fd);
} clap_host_posix_fd_support_t;
}

#endif
