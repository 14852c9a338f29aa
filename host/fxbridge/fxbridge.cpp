// libfxbridge.so: forwards the operators' audio calls to the server bound on
// the calling thread.
#include "api/host_bridge.h"

namespace {
// initial-exec: the slot lives in the static TLS block of every thread, so a
// plug-in host's audio thread that first calls through it allocates nothing.
__attribute__((tls_model("initial-exec"))) thread_local const FxBridgeServer *tServer = nullptr;
}

#define FX_EXPORT __attribute__((visibility("default")))

extern "C" {

FX_EXPORT const FxBridgeServer *fxbridgeBind(const FxBridgeServer *server) {
    const FxBridgeServer *previous = tServer;
    tServer = server;
    return previous;
}

FX_EXPORT const AudioInfo *opGetAudioInfo(void) {
    return tServer ? tServer->getAudioInfo(tServer->context) : nullptr;
}

FX_EXPORT AudioBlock *opGetAudio(uint32_t zero1, uint32_t inputRef, uint32_t zero2) {
    return tServer ? tServer->getAudio(tServer->context, zero1, inputRef, zero2) : nullptr;
}

FX_EXPORT void opFreeAudio(AudioBlock *block) {
    if (tServer) tServer->freeAudio(tServer->context, block);
}

FX_EXPORT AudioBlock *opAllocAudio(uint32_t frameCount, uint32_t frameBytes) {
    return tServer ? tServer->allocAudio(tServer->context, frameCount, frameBytes) : nullptr;
}

FX_EXPORT int32_t opPutAudio(AudioBlock *block, uint32_t zero) {
    return tServer ? tServer->putAudio(tServer->context, block, zero) : -1;
}

}  // extern "C"
