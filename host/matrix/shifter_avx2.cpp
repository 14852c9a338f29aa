// The rear feed's shifter sums, 4 outputs at a time. Built with -mavx2 and never
// -mfma; run only where the processor has it.
#define QUADFX_SHIFTER_KERNEL
#include "host/matrix/shifter_lanes.inc"

void quadfx::ShifterSumsAvx2(const ShifterJob &job) { RunShifterLanes<4>(job); }
