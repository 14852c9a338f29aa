// The rear feed's shifter sums, 2 outputs at a time. Every x86-64 processor
// has SSE2.
#define QUADFX_SHIFTER_KERNEL
#include "host/matrix/shifter_lanes.inc"

void quadfx::ShifterSumsSse2(const ShifterJob &job) { RunShifterLanes<2>(job); }
