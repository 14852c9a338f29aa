#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/signal/signal.h"

namespace {

struct RingCase {
    uint32_t samplesHeld;  // n
    uint32_t bytes;        // B
};
void PrintTo(const RingCase &c, std::ostream *os) { *os << c.samplesHeld << " samples held"; }

class RingSizes : public testing::TestWithParam<RingCase> {};

// B is the smallest power of two above 2n; the ring lies inside the
// allocation at a multiple of B, and stepping wraps within it.
TEST_P(RingSizes, SizeAlignmentAndWrap) {
    const RingCase c = GetParam();
    int16_t *base = nullptr;
    uint32_t mask = 0, bytes = 0;
    void *alloc = MaskedRingAlloc(c.samplesHeld, &base, &mask, &bytes);
    ASSERT_NE(alloc, nullptr);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(mask, c.bytes - 1);
    const uintptr_t start = reinterpret_cast<uintptr_t>(alloc), at = reinterpret_cast<uintptr_t>(base);
    EXPECT_EQ(at % c.bytes, 0u);
    EXPECT_GE(at, start);
    EXPECT_LE(at + c.bytes, start + 2 * uintptr_t{c.bytes});

    int16_t *write = reinterpret_cast<int16_t *>(1);
    std::memset(alloc, 0x5a, 2 * size_t{c.bytes});
    MaskedRingClear(alloc, bytes, base, &write);
    EXPECT_EQ(write, base);
    const unsigned char *raw = static_cast<const unsigned char *>(alloc);
    for (uint32_t i = 0; i < 2 * c.bytes; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;

    // One lap over the B / 2 slots visits each once and comes back.
    int16_t *p = base;
    for (uint32_t i = 0; i < c.bytes / 2; ++i) {
        ASSERT_EQ(p, base + i);
        p = RingNext(base, p, mask);
    }
    EXPECT_EQ(p, base);
    std::free(alloc);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RingSizes,
                         testing::Values(RingCase{0, 2},  // still one slot, on an even address
                                         RingCase{1, 4}, RingCase{5, 16}, RingCase{16, 64},
                                         RingCase{511, 1024}, RingCase{512, 2048}));

}  // namespace
