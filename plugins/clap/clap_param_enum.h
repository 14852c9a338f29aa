// The parameter flag of CLAP 1.1 for a stepped parameter whose values are
// the entries of a list, which the CLAP headers of dpf-source leave out: the
// same bit, declared here.
#ifndef QUADFX_PLUGINS_CLAP_PARAM_ENUM_H
#define QUADFX_PLUGINS_CLAP_PARAM_ENUM_H

#include <cstdint>

static constexpr uint32_t CLAP_PARAM_IS_ENUM = 1u << 16;

#endif
