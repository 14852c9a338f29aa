// A watch over the heap an operator uses, for tests. The test executable
// defines malloc, calloc, realloc, free and the aligned forms itself (and
// exports them), so every library, a dlopen()ed deliverable included,
// allocates through them; they forward to glibc.
//
// While a session is open, every block allocated on an armed thread is the
// operator's: it is counted and may be refused. A small block gets a 64-byte
// red zone after its last byte; a block of 64 KiB or more ends where an
// inaccessible page begins, so a write past it faults at once. A freed block
// is poisoned (a large one made inaccessible) and kept instead of going back
// to glibc, so that its address is not reused and a second free is
// recognised. malloc_usable_size is not supported on operator blocks.
// Invalid frees made while armed (double frees, pointers never handed out by
// an armed allocation) are recorded and swallowed.
//
// Under AddressSanitizer the allocator cannot be replaced: Available() is
// false and every other call does nothing.
#ifndef QUADFX_TESTS_HEAP_WATCH_H
#define QUADFX_TESTS_HEAP_WATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qtest::heap {

// Whether this build watches the heap at all.
bool Available();

// Opens a session (one at a time).
void BeginSession();

struct SessionEnd {
    std::vector<size_t> leaked;       // sizes of operator blocks still live
    std::vector<std::string> faults;  // faults not yet reported by Disarm
};
// Closes the session: returns the leaks and releases every kept block (a
// leaked block of 64 KiB or more too; smaller ones stay with glibc).
SessionEnd EndSession();

// Arms the calling thread for one operator call: its allocations from now on
// are the operator's, and the failAttempt-th of them (from 1; 0: none) fails.
// Calls are numbered from 1 within the session, in the order they are armed.
void Arm(uint32_t failAttempt);

// What the operator's heap did between Arm and Disarm.
struct ArmedActivity {
    uint32_t attempts = 0;            // allocation calls (malloc, calloc, realloc, aligned forms)
    uint32_t frees = 0;               // operator blocks released (free, realloc moving a block)
    uint32_t refused = 0;             // number of the attempt that was made to fail, 0: none
    std::vector<size_t> sizes;        // bytes asked for by each attempt, in order
    size_t liveAfter = 0;             // operator blocks live at Disarm
    std::vector<std::string> faults;  // invalid frees and damaged red zones found
};
// Disarms the thread after checking the red zone of every live operator block.
ArmedActivity Disarm();

// Host code that runs inside an armed call (the host functions, the test
// host's bookkeeping): allocations in its scope are not the operator's.
class HostScope {
public:
    HostScope();
    ~HostScope();
    HostScope(const HostScope &) = delete;
    HostScope &operator=(const HostScope &) = delete;

private:
    bool wasArmed_;
};

// Operator blocks live now.
size_t LiveBlocks();

// Writes one line per live operator block whose red zone is damaged; takes no
// lock and allocates nothing, for a crash handler.
void WriteDamage(int fd);

}  // namespace qtest::heap

#endif
