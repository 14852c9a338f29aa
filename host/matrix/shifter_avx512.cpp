// The rear feed's shifter sums, 8 outputs at a time. Built with -mavx512f and never
// -mfma; run only where the processor has it.
#define QUADFX_SHIFTER_KERNEL
#include "host/matrix/shifter_lanes.inc"

void quadfx::ShifterSumsAvx512(const ShifterJob &job) { RunShifterLanes<8>(job); }
