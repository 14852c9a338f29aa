// The heap watch itself: what it counts, refuses and reports. Calls go
// through volatile pointers so the compiler keeps every one of them.
#include "tests/support/heap_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using qtest::heap::ArmedActivity;

void *(*volatile Malloc)(size_t) = std::malloc;
void *(*volatile Calloc)(size_t, size_t) = std::calloc;
void *(*volatile Realloc)(void *, size_t) = std::realloc;
void *(*volatile AlignedAlloc)(size_t, size_t) = std::aligned_alloc;
void (*volatile Free)(void *) = std::free;

class HeapWatch : public testing::Test {
protected:
    void SetUp() override {
        if (!qtest::heap::Available()) GTEST_SKIP() << "the allocator is not replaced in this build";
        qtest::heap::BeginSession();
    }
    void TearDown() override {
        if (qtest::heap::Available()) qtest::heap::EndSession();
    }
};

bool Mentions(const std::vector<std::string> &faults, const char *what) {
    for (const std::string &f : faults)
        if (f.find(what) != std::string::npos) return true;
    return false;
}

TEST_F(HeapWatch, CountsEveryFormAndRefusesTheChosenAttempt) {
    qtest::heap::Arm(3);
    void *a = Malloc(10);
    void *b = Calloc(4, 5);
    void *refused = Malloc(30);
    void *c = AlignedAlloc(256, 512);
    std::memcpy(a, "0123456789", 10);
    void *grown = Realloc(a, 4000);
    const bool kept = grown && std::memcmp(grown, "0123456789", 10) == 0;
    const bool zeroed = b && static_cast<unsigned char *>(b)[19] == 0;
    Free(b);
    const ArmedActivity armed = qtest::heap::Disarm();

    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(zeroed);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 256, 0u);
    EXPECT_EQ(armed.attempts, 5u);
    EXPECT_EQ(armed.refused, 3u);
    EXPECT_EQ(armed.sizes, (std::vector<size_t>{10, 20, 30, 512, 4000}));
    EXPECT_EQ(armed.frees, 2u);  // b, and a moved by realloc
    EXPECT_EQ(armed.liveAfter, 2u);
    EXPECT_TRUE(armed.faults.empty());

    const qtest::heap::SessionEnd end = qtest::heap::EndSession();
    EXPECT_EQ(end.leaked.size(), 2u);  // grown and c
    qtest::heap::BeginSession();
}

TEST_F(HeapWatch, ReportsAndSwallowsInvalidFrees) {
    void *host = Malloc(16);  // not the operator's
    qtest::heap::Arm(0);
    void *p = Malloc(64);
    Free(p);
    Free(p);
    Free(host);
    void *fresh = Malloc(64);  // a freed block is never handed out again
    Free(fresh);
    const ArmedActivity armed = qtest::heap::Disarm();
    Free(host);

    EXPECT_NE(fresh, p);
    EXPECT_EQ(armed.faults.size(), 2u);
    EXPECT_TRUE(Mentions(armed.faults, "double free of a 64-byte block allocated in call 1, in call 1"));
    EXPECT_TRUE(Mentions(armed.faults, "which no operator allocation returned"));
}

TEST_F(HeapWatch, SeesAWritePastTheEnd) {
    qtest::heap::Arm(0);
    char *p = static_cast<char *>(Malloc(100));
    p[100] = 1;
    const ArmedActivity first = qtest::heap::Disarm();
    qtest::heap::Arm(0);
    Free(p);  // reported once, not again when freed
    const ArmedActivity second = qtest::heap::Disarm();

    EXPECT_TRUE(Mentions(first.faults, "write past the end of a 100-byte block allocated in call 1"));
    EXPECT_TRUE(second.faults.empty());
    EXPECT_EQ(second.frees, 1u);
}

// A large block ends at an inaccessible page: the write past it faults in
// the operator's call, before it can damage anything else.
TEST_F(HeapWatch, AWritePastALargeBlockFaultsAtOnce) {
    const auto writeAt = [](size_t offset) {
        qtest::heap::Arm(0);
        char *p = static_cast<char *>(Malloc(201920));
        p[offset] = 1;
        Free(p);
        return qtest::heap::Disarm();
    };
    EXPECT_TRUE(writeAt(201919).faults.empty());
    EXPECT_DEATH(writeAt(201920), "");
}

TEST_F(HeapWatch, FreshMemoryIsNeverZeroByLuck) {
    qtest::heap::Arm(0);
    unsigned char *p = static_cast<unsigned char *>(Malloc(32));
    const bool garbage = p[0] != 0 && p[31] != 0;
    Free(p);
    qtest::heap::Disarm();
    EXPECT_TRUE(garbage);
}

}  // namespace
