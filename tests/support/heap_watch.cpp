// The allocator of the test executable and the watch behind heap_watch.h.
// Nothing on the allocation paths may call malloc: the records live in one
// static table, and texts are built only after a call is disarmed.
#include "tests/support/heap_watch.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define QTEST_HEAP_WATCH 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QTEST_HEAP_WATCH 0
#endif
#endif
#ifndef QTEST_HEAP_WATCH
#define QTEST_HEAP_WATCH 1
#endif

#if QTEST_HEAP_WATCH
// glibc's own allocator, which the functions below forward to.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void __libc_free(void *p);
void *__libc_memalign(size_t align, size_t size);
}

namespace qtest::heap {

namespace {

constexpr size_t RedZone = 64;             // pattern bytes after every small operator block
constexpr size_t MapThreshold = 65536;     // from this size a block ends at an inaccessible page
constexpr unsigned char FreshFill = 0xBE;  // new malloc'd operator memory: never zero by luck
constexpr unsigned char FreedFill = 0xDD;  // released operator memory
constexpr size_t Slots = size_t{1} << 15;  // hash table size
constexpr size_t MaxEntries = Slots / 4 * 3;
constexpr size_t MaxSizes = 4096;          // attempts whose size is kept, per call
constexpr size_t MaxFaults = 64;
constexpr size_t MaxLeaks = 256;

// Never 0x00, the fills above or the host's 0xA5.
unsigned char ZoneByte(size_t i) { return static_cast<unsigned char>(0xE0 + i % 29); }

enum EntryState : uint8_t { Empty = 0, Live, Kept };

struct Entry {
    uintptr_t key;       // the pointer handed out
    size_t size;         // bytes asked for
    uintptr_t mapBase;   // its own mapping, or 0 for a glibc block
    size_t mapBytes;     // length of that mapping, guard page included
    uint32_t zone;       // pattern bytes right after the block
    uint32_t allocCall;  // armed call that allocated it
    uint8_t state;       // an EntryState
};

enum FaultKind : uint8_t { DoubleFree, ForeignFree, ForeignRealloc, FreedRealloc, Overrun, TableFull };

struct Fault {
    FaultKind kind;
    uintptr_t pointer;
    size_t size;
    uint32_t allocCall;
    uint32_t seenCall;  // 0: outside an armed call
};

struct Watch {
    std::atomic<bool> open;
    std::atomic_flag busy;
    Entry table[Slots];
    uint32_t used[MaxEntries];  // slots in use, for walking the table
    size_t usedCount;
    size_t live;
    bool full;          // table exhausted: new blocks go untracked
    bool armed;         // some thread is armed (the current call)
    uint32_t call;      // number of the current or last armed call
    uint32_t failAt;    // attempt to refuse in the current call
    uint32_t attempts;
    uint32_t frees;
    uint32_t refused;
    size_t sizes[MaxSizes];
    Fault faults[MaxFaults];
    size_t faultCount;
};

constinit Watch gWatch{};
__attribute__((tls_model("initial-exec"))) constinit thread_local bool tArmed = false;

class Lock {
public:
    Lock() {
        while (gWatch.busy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Lock() { gWatch.busy.clear(std::memory_order_release); }
};

size_t SlotOf(uintptr_t key) {
    const uint64_t h = static_cast<uint64_t>(key >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 40) & (Slots - 1);
}

Entry *Find(uintptr_t key) {
    for (size_t s = SlotOf(key);; s = (s + 1) & (Slots - 1)) {
        Entry &e = gWatch.table[s];
        if (e.state == Empty) return nullptr;
        if (e.key == key) return &e;
    }
}

void AddFault(FaultKind kind, uintptr_t pointer, size_t size, uint32_t allocCall) {
    Watch &w = gWatch;
    if (w.faultCount == MaxFaults) return;
    w.faults[w.faultCount++] = Fault{kind, pointer, size, allocCall, w.armed ? w.call : 0};
}

void Track(void *p, size_t size, uint32_t zone, uintptr_t mapBase, size_t mapBytes) {
    Watch &w = gWatch;
    if (w.usedCount == MaxEntries) {
        if (!w.full) AddFault(TableFull, 0, 0, w.call);
        w.full = true;
        return;
    }
    const uintptr_t key = reinterpret_cast<uintptr_t>(p);
    size_t s = SlotOf(key);
    while (w.table[s].state != Empty) s = (s + 1) & (Slots - 1);
    w.table[s] = Entry{key, size, mapBase, mapBytes, zone, w.call, Live};
    w.used[w.usedCount++] = static_cast<uint32_t>(s);
    ++w.live;
}

void PaintZone(void *p, size_t size, size_t bytes) {
    unsigned char *zone = static_cast<unsigned char *>(p) + size;
    for (size_t i = 0; i < bytes; ++i) zone[i] = ZoneByte(i);
}

bool ZoneIntact(const Entry &e) {
    const unsigned char *zone = reinterpret_cast<const unsigned char *>(e.key) + e.size;
    for (size_t i = 0; i < e.zone; ++i)
        if (zone[i] != ZoneByte(i)) return false;
    return true;
}

// Reports a damaged zone once: the zone is painted again afterwards.
void CheckZone(const Entry &e) {
    if (ZoneIntact(e)) return;
    AddFault(Overrun, e.key, e.size, e.allocCall);
    PaintZone(reinterpret_cast<void *>(e.key), e.size, e.zone);
}

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// A large block gets a mapping of its own that ends at an inaccessible page:
// the block ends there too, but for the padding to its alignment, which
// holds the pattern. A write past it faults at once, inside the call.
void *MapBlock(size_t size, size_t align, bool zeroed) {
    const size_t page = PageSize();
    const size_t unit = align > 16 ? align : 16;
    const size_t rounded = (size + unit - 1) / unit * unit;
    const size_t data = (rounded + page - 1) / page * page;
    void *base = mmap(nullptr, data + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    mprotect(static_cast<char *>(base) + data, page, PROT_NONE);
    char *p = static_cast<char *>(base) + data - rounded;
    if (!zeroed) std::memset(p, FreshFill, size);
    PaintZone(p, size, rounded - size);
    Track(p, size, static_cast<uint32_t>(rounded - size), reinterpret_cast<uintptr_t>(base), data + page);
    return p;
}

// A released operator block is poisoned and kept, never reused; a mapped
// one becomes inaccessible, so a later use faults.
void Retire(Entry &e) {
    CheckZone(e);
    if (e.mapBase) {
        madvise(reinterpret_cast<void *>(e.mapBase), e.mapBytes, MADV_DONTNEED);
        mprotect(reinterpret_cast<void *>(e.mapBase), e.mapBytes, PROT_NONE);
    } else {
        std::memset(reinterpret_cast<void *>(e.key), FreedFill, e.size);
    }
    e.state = Kept;
    --gWatch.live;
    if (tArmed) ++gWatch.frees;
}

// One allocation attempt on an armed thread, with the lock held.
void *AllocArmed(size_t size, size_t align, bool zeroed) {
    Watch &w = gWatch;
    const uint32_t attempt = ++w.attempts;
    if (attempt <= MaxSizes) w.sizes[attempt - 1] = size;
    if (attempt == w.failAt) {
        w.refused = attempt;
        errno = ENOMEM;
        return nullptr;
    }
    if (size > SIZE_MAX / 2) {
        errno = ENOMEM;
        return nullptr;
    }
    if (size >= MapThreshold && align <= PageSize() && w.usedCount < MaxEntries) return MapBlock(size, align, zeroed);
    void *p = align ? __libc_memalign(align, size + RedZone)
                    : zeroed ? __libc_calloc(1, size + RedZone) : __libc_malloc(size + RedZone);
    if (!p) return nullptr;
    if (!zeroed) std::memset(p, FreshFill, size);
    PaintZone(p, size, RedZone);
    Track(p, size, RedZone, 0, 0);
    return p;
}

void *Allocate(size_t size, size_t align, bool zeroed) {
    if (tArmed) {
        Lock lock;
        return AllocArmed(size, align, zeroed);
    }
    if (align) return __libc_memalign(align, size);
    return zeroed ? __libc_calloc(1, size) : __libc_malloc(size);
}

// Handles a free while a session is open; false when glibc should take it.
bool FreeWatched(void *p) {
    Lock lock;
    Entry *e = Find(reinterpret_cast<uintptr_t>(p));
    if (e && e->state == Live) {
        Retire(*e);
        return true;
    }
    if (e) {
        AddFault(DoubleFree, e->key, e->size, e->allocCall);
        return true;
    }
    if (tArmed && !gWatch.full) {
        AddFault(ForeignFree, reinterpret_cast<uintptr_t>(p), 0, 0);
        return true;
    }
    return false;
}

void *ReallocWatched(void *p, size_t size) {
    {
        Lock lock;
        Entry *e = Find(reinterpret_cast<uintptr_t>(p));
        if (e && e->state == Live) {
            if (size == 0) {  // glibc's realloc(p, 0) frees p
                Retire(*e);
                return nullptr;
            }
            void *q = tArmed ? AllocArmed(size, 0, false) : __libc_malloc(size);
            if (!q) return nullptr;
            e = Find(reinterpret_cast<uintptr_t>(p));  // entries never move; found again for clarity
            std::memcpy(q, p, e->size < size ? e->size : size);
            Retire(*e);
            return q;
        }
        if (e) {
            AddFault(FreedRealloc, e->key, e->size, e->allocCall);
            return nullptr;
        }
        if (tArmed && !gWatch.full) {
            AddFault(ForeignRealloc, reinterpret_cast<uintptr_t>(p), 0, 0);
            return nullptr;
        }
    }
    return __libc_realloc(p, size);
}

std::string Describe(const Fault &f) {
    char text[200];
    char seen[40];
    if (f.seenCall)
        std::snprintf(seen, sizeof seen, "in call %u", f.seenCall);
    else
        std::snprintf(seen, sizeof seen, "outside an operator call");
    switch (f.kind) {
        case DoubleFree:
            std::snprintf(text, sizeof text, "double free of a %zu-byte block allocated in call %u, %s",
                          f.size, f.allocCall, seen);
            break;
        case ForeignFree:
            std::snprintf(text, sizeof text, "free of %#zx, which no operator allocation returned, %s",
                          static_cast<size_t>(f.pointer), seen);
            break;
        case ForeignRealloc:
            std::snprintf(text, sizeof text, "realloc of %#zx, which no operator allocation returned, %s",
                          static_cast<size_t>(f.pointer), seen);
            break;
        case FreedRealloc:
            std::snprintf(text, sizeof text, "realloc of a freed %zu-byte block allocated in call %u, %s",
                          f.size, f.allocCall, seen);
            break;
        case Overrun:
            std::snprintf(text, sizeof text,
                          "write past the end of a %zu-byte block allocated in call %u, seen %s", f.size,
                          f.allocCall, seen);
            break;
        case TableFull:
            std::snprintf(text, sizeof text, "too many operator blocks to watch (call %u)", f.allocCall);
            break;
    }
    return text;
}

// Copies the pending faults out under the lock; texts are built after it.
size_t TakeFaults(Fault (&out)[MaxFaults]) {
    Watch &w = gWatch;
    const size_t n = w.faultCount;
    std::memcpy(out, w.faults, n * sizeof(Fault));
    w.faultCount = 0;
    return n;
}

}  // namespace

bool Available() { return true; }

void BeginSession() {
    Lock lock;
    Watch &w = gWatch;
    w.usedCount = 0;
    w.live = 0;
    w.full = false;
    w.call = 0;
    w.faultCount = 0;
    w.open.store(true, std::memory_order_release);
}

SessionEnd EndSession() {
    static size_t leaks[MaxLeaks];
    static Fault faults[MaxFaults];
    size_t leakCount = 0;
    size_t faultCount = 0;
    tArmed = false;
    {
        Lock lock;
        Watch &w = gWatch;
        if (!w.open.load(std::memory_order_acquire)) return {};
        for (size_t i = 0; i < w.usedCount; ++i) {
            Entry &e = w.table[w.used[i]];
            // A leaked glibc block is left to glibc (whoever still holds it
            // may free it); a mapped one can only be the operator's and goes.
            const bool leaked = e.state == Live;
            if (leaked) {
                CheckZone(e);
                if (leakCount < MaxLeaks) leaks[leakCount++] = e.size;
            }
            if (e.mapBase)
                munmap(reinterpret_cast<void *>(e.mapBase), e.mapBytes);
            else if (!leaked)
                __libc_free(reinterpret_cast<void *>(e.key));
            e = Entry{};
        }
        w.usedCount = 0;
        w.live = 0;
        w.full = false;
        faultCount = TakeFaults(faults);
        w.open.store(false, std::memory_order_release);
    }
    SessionEnd end;
    end.leaked.assign(leaks, leaks + leakCount);
    for (size_t i = 0; i < faultCount; ++i) end.faults.push_back(Describe(faults[i]));
    return end;
}

void Arm(uint32_t failAttempt) {
    Lock lock;
    Watch &w = gWatch;
    if (!w.open.load(std::memory_order_acquire)) return;
    ++w.call;
    w.failAt = failAttempt;
    w.attempts = 0;
    w.frees = 0;
    w.refused = 0;
    w.armed = true;
    tArmed = true;
}

ArmedActivity Disarm() {
    static size_t sizes[MaxSizes];
    static Fault faults[MaxFaults];
    ArmedActivity activity;
    size_t sizeCount = 0;
    size_t faultCount = 0;
    tArmed = false;
    {
        Lock lock;
        Watch &w = gWatch;
        if (!w.armed) return activity;
        for (size_t i = 0; i < w.usedCount; ++i) {
            const Entry &e = w.table[w.used[i]];
            if (e.state == Live) CheckZone(e);
        }
        w.armed = false;
        activity.attempts = w.attempts;
        activity.frees = w.frees;
        activity.refused = w.refused;
        activity.liveAfter = w.live;
        sizeCount = w.attempts < MaxSizes ? w.attempts : MaxSizes;
        std::memcpy(sizes, w.sizes, sizeCount * sizeof(size_t));
        faultCount = TakeFaults(faults);
    }
    activity.sizes.assign(sizes, sizes + sizeCount);
    for (size_t i = 0; i < faultCount; ++i) activity.faults.push_back(Describe(faults[i]));
    return activity;
}

void WriteDamage(int fd) {
    const Watch &w = gWatch;
    for (size_t i = 0; i < w.usedCount && i < MaxEntries; ++i) {
        const Entry &e = w.table[w.used[i]];
        if (e.state != Live || ZoneIntact(e)) continue;
        // Digits by hand: nothing here may allocate.
        char line[96];
        size_t at = 0;
        const auto put = [&](const char *text) {
            while (*text && at < sizeof line) line[at++] = *text++;
        };
        const auto number = [&](size_t v) {
            char digits[24];
            size_t n = 0;
            do digits[n++] = static_cast<char>('0' + v % 10); while ((v /= 10) && n < sizeof digits);
            while (n && at < sizeof line) line[at++] = digits[--n];
        };
        put("  written past the end of a ");
        number(e.size);
        put("-byte block allocated in call ");
        number(e.allocCall);
        put("\n");
        if (write(fd, line, at) < 0) return;
    }
}

HostScope::HostScope() : wasArmed_(tArmed) { tArmed = false; }
HostScope::~HostScope() { tArmed = wasArmed_; }

size_t LiveBlocks() {
    Lock lock;
    return gWatch.live;
}

}  // namespace qtest::heap

// ---- the allocator ---------------------------------------------------------
// malloc_usable_size is left to glibc, which knows nothing of the operator's
// mapped blocks (see heap_watch.h).

using qtest::heap::Allocate;

extern "C" {

void *malloc(size_t size) noexcept { return Allocate(size, 0, false); }

void *calloc(size_t count, size_t size) noexcept {
    if (size != 0 && count > SIZE_MAX / size) return Allocate(SIZE_MAX, 0, true);  // counted, fails
    return Allocate(count * size, 0, true);
}

void free(void *p) noexcept {
    if (!p) return;
    if (qtest::heap::gWatch.open.load(std::memory_order_acquire) && qtest::heap::FreeWatched(p)) return;
    __libc_free(p);
}

void *realloc(void *p, size_t size) noexcept {
    if (!p) return Allocate(size, 0, false);
    if (!qtest::heap::gWatch.open.load(std::memory_order_acquire)) return __libc_realloc(p, size);
    return qtest::heap::ReallocWatched(p, size);
}

void *reallocarray(void *p, size_t count, size_t size) noexcept {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, count * size);
}

int posix_memalign(void **out, size_t align, size_t size) noexcept {
    if (align == 0 || align % sizeof(void *) != 0 || (align & (align - 1)) != 0) return EINVAL;
    void *p = Allocate(size, align, false);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void *aligned_alloc(size_t align, size_t size) noexcept {
    if (align == 0 || (align & (align - 1)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    return Allocate(size, align, false);
}

void *memalign(size_t align, size_t size) noexcept { return Allocate(size, align, false); }

void *valloc(size_t size) noexcept {
    return Allocate(size, static_cast<size_t>(sysconf(_SC_PAGESIZE)), false);
}

void *pvalloc(size_t size) noexcept {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - page) {
        errno = ENOMEM;
        return nullptr;
    }
    return Allocate((size + page - 1) & ~(page - 1), page, false);
}

}  // extern "C"

#else  // !QTEST_HEAP_WATCH

namespace qtest::heap {
bool Available() { return false; }
void BeginSession() {}
void WriteDamage(int) {}
SessionEnd EndSession() { return {}; }
void Arm(uint32_t) {}
ArmedActivity Disarm() { return {}; }
HostScope::HostScope() : wasArmed_(false) {}
HostScope::~HostScope() {}
size_t LiveBlocks() { return 0; }
}  // namespace qtest::heap

#endif
