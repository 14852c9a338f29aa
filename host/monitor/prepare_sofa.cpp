// Build-time tool: prepares the measurements of a SOFA file (the default
// set) into a folder, as a first run would keep them in the user's cache.
//   quadfx_prepare_sofa FILE.sofa DIR
#include <cstdio>

#include "host/binaural/sofa_file.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quadfx_prepare_sofa FILE.sofa DIR\n");
        return 2;
    }
    try {
        quadfx::PrepareSofa(argv[1], argv[2]);
    } catch (const quadfx::SofaError &e) {
        std::fprintf(stderr, "quadfx_prepare_sofa: %s\n", e.what());
        return 1;
    }
    return 0;
}
