// How long an operator's output goes on after its input falls silent: the
// plug-in's tail, which hosts ask for (VST3 getTailSamples, CLAP's tail
// extension) so that they keep running it that long after a region ends.
//
// The panners, the rebalance and the delays' and reverb's rear paths end
// with the 511-tap quadrature filter (quadmiddle: 5 taps); the crossfeed
// has no memory. The delay lines hold 16-bit samples truncated towards
// zero, so with feedback below 1 every pass through a line lowers their
// largest value by that factor at least, and they fall silent after a known
// number of passes. The reverb's network is in doubles and never reaches
// zero, but its output is truncated to 16 bits: the tail is the time its
// slowest loops (early line, combs, all-pass stages, one after the other)
// need to fall by 2^31, from the largest value the network can hold to
// below the output's last bit. The delays' and the reverb's tails are
// bounds, the others exact.
#ifndef QUADFX_PLUGINS_CORE_TAIL_H
#define QUADFX_PLUGINS_CORE_TAIL_H

#include <cstdint>
#include <vector>

#include "plugins/core/core.h"

namespace quadfx::plugin {

// No bound is known: the host should keep running the plug-in.
constexpr uint64_t EndlessTail = UINT64_MAX;

// Frames after the last non-silent input frame during which the output of
// the operator named can still be non-zero, at its rate; gadgets: its
// gadget values in order.
uint64_t OperatorTailFrames(const std::string &name, const std::vector<int32_t> &gadgets, uint32_t rate);

// The same at the host's rate for a plug-in's control values (by index into
// about.controls), with the resampler's ring-out where the deliverable runs
// at a part of the host's rate (latency: the core's).
uint64_t PluginTailFrames(const PluginDescription &about, const std::vector<double> &controls, double hostRate,
                          uint32_t latency);

}  // namespace quadfx::plugin

#endif
