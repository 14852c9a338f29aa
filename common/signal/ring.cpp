// Power-of-two rings aligned to their size.
#include <cstdlib>
#include <cstring>

#include "common/signal/signal.h"

void *MaskedRingAlloc(uint32_t n, int16_t **base, uint32_t *mask, uint32_t *bytes) {
    // B is the smallest power of two above 2n: 2^(number of binary digits of 2n).
    const uint64_t twice = static_cast<uint64_t>(n) * 2;
    unsigned digits = 0;
    while ((twice >> digits) != 0) ++digits;
    // An empty request still gets one sample slot: a 1-byte ring would put
    // ringBase on an odd address and a written sample past the allocation.
    if (digits == 0) digits = 1;
    const uint64_t ringBytes = uint64_t{1} << digits;
    *bytes = static_cast<uint32_t>(ringBytes);
    *mask = static_cast<uint32_t>(ringBytes - 1);
    if (ringBytes > (uint64_t{1} << 31)) return nullptr;  // beyond what the fields hold
    void *alloc = std::malloc(2 * ringBytes);
    if (!alloc) return nullptr;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(alloc) + ringBytes) & ~(ringBytes - 1);
    *base = reinterpret_cast<int16_t *>(aligned);
    return alloc;
}

void MaskedRingClear(void *ringAlloc, uint32_t ringBytes, int16_t *ringBase, int16_t **ringWrite) {
    if (ringAlloc) std::memset(ringAlloc, 0, 2 * static_cast<size_t>(ringBytes));
    *ringWrite = ringBase;
}
