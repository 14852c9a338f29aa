// Choice of the vector instruction set.
#include "common/isa/isa.h"

#include <cstdlib>
#include <cstring>

namespace {

const char *const kNames[VectorIsaCount] = {"sse2", "avx2", "avx512"};

// The processor's feature bits; they are set only where the operating system
// also saves the wider registers.
bool CpuHas(VectorIsa isa) {
    __builtin_cpu_init();
    switch (isa) {
        case VectorIsaSse2: return true;
        case VectorIsaAvx2: return __builtin_cpu_supports("avx2");
#ifdef QUADFX_WIDE_LANES_ON_AVX2  // the check build: its "avx512" forms are built for AVX2
        case VectorIsaAvx512: return __builtin_cpu_supports("avx2");
#else
        case VectorIsaAvx512: return __builtin_cpu_supports("avx512f");
#endif
    }
    return false;
}

VectorIsa Choose() {
    const VectorIsa widest = VectorIsaWidest();
    VectorIsa asked;
    if (VectorIsaParse(std::getenv("QUADFX_ISA"), &asked) && asked < widest) return asked;
    return widest;
}

// Chosen at first use, stored plus one so that 0 means not yet. Threads
// racing to the first use all choose the same set; the atomic builtins keep
// that race defined without a lock or a guard from the C++ runtime (the
// deliverables need no libstdc++).
uint8_t gChosenPlusOne = 0;

}  // namespace

bool VectorIsaSupported(VectorIsa isa) { return isa < VectorIsaCount && CpuHas(isa); }

VectorIsa VectorIsaWidest() {
    VectorIsa widest = VectorIsaSse2;
    for (uint32_t isa = 1; isa < VectorIsaCount; ++isa)
        if (CpuHas(static_cast<VectorIsa>(isa))) widest = static_cast<VectorIsa>(isa);
    return widest;
}

VectorIsa VectorIsaChosen() {
    uint8_t chosen = __atomic_load_n(&gChosenPlusOne, __ATOMIC_ACQUIRE);
    if (chosen == 0) {
        chosen = static_cast<uint8_t>(Choose() + 1);
        __atomic_store_n(&gChosenPlusOne, chosen, __ATOMIC_RELEASE);
    }
    return static_cast<VectorIsa>(chosen - 1);
}

const char *VectorIsaName(VectorIsa isa) { return isa < VectorIsaCount ? kNames[isa] : "?"; }

bool VectorIsaParse(const char *name, VectorIsa *isa) {
    if (!name) return false;
    for (uint32_t i = 0; i < VectorIsaCount; ++i) {
        if (std::strcmp(name, kNames[i]) == 0) {
            *isa = static_cast<VectorIsa>(i);
            return true;
        }
    }
    return false;
}
