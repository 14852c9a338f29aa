// The vector instruction sets the fast paths are built for, and the one a
// process runs: the widest the machine has, or a narrower one named in the
// environment variable QUADFX_ISA (sse2, avx2 or avx512), so that every path
// can be measured and compared on one machine.
#ifndef QUADFX_ISA_H
#define QUADFX_ISA_H

#include <cstdint>

// Narrowest first.
enum VectorIsa : uint8_t {
    VectorIsaSse2 = 0,    // 2 doubles a vector; every x86-64 machine has it
    VectorIsaAvx2 = 1,    // 4 doubles
    VectorIsaAvx512 = 2,  // 8 doubles (AVX-512F)
};
constexpr uint32_t VectorIsaCount = 3;

// Whether this machine (processor and operating system) runs the given set.
bool VectorIsaSupported(VectorIsa isa);

// The widest set this machine runs.
VectorIsa VectorIsaWidest();

// The set the fast paths use, chosen once at first use: the widest supported,
// lowered to QUADFX_ISA's where that names a supported set; a name that is
// not one of the three, or a set the machine lacks, is ignored.
VectorIsa VectorIsaChosen();

// "sse2", "avx2" or "avx512".
const char *VectorIsaName(VectorIsa isa);

// The set a QUADFX_ISA value names; false for anything else.
bool VectorIsaParse(const char *name, VectorIsa *isa);

#endif
