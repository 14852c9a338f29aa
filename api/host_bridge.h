// How a host program serves the operator-facing functions of libfxbridge.so
// and liblogger.so. The libraries only forward: each thread binds the server
// that answers its operators' calls, so instances on different threads never
// see each other's audio.
#ifndef QUADFX_HOST_BRIDGE_H
#define QUADFX_HOST_BRIDGE_H

#include "api/operator_api.h"

// The host side of the five fxbridge functions. Every member is required.
struct FxBridgeServer {
    void *context;  // handed to every member
    const AudioInfo *(*getAudioInfo)(void *context);
    AudioBlock *(*getAudio)(void *context, uint32_t zero1, uint32_t inputRef, uint32_t zero2);
    void (*freeAudio)(void *context, AudioBlock *block);
    AudioBlock *(*allocAudio)(void *context, uint32_t frameCount, uint32_t frameBytes);
    int32_t (*putAudio)(void *context, AudioBlock *block, uint32_t zero);
};

// Where loggerMessage goes on this thread.
struct LoggerSink {
    void *context;  // handed to message
    void (*message)(void *context, int32_t level, int32_t code, const char *source, uint32_t flag,
                    const char *text);
};

extern "C" {
// Binds server to the calling thread (null unbinds); returns the previous
// binding. Unbound, opGetAudioInfo, opGetAudio and opAllocAudio return null,
// opPutAudio refuses and opFreeAudio does nothing.
const FxBridgeServer *fxbridgeBind(const FxBridgeServer *server);

// Binds sink to the calling thread (null unbinds); returns the previous one.
// Unbound, messages go to stderr as one line each.
const LoggerSink *loggerBind(const LoggerSink *sink);
}

#endif
