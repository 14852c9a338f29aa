// The catalogue ids deliverables publish for their gadgets' labels, units
// and choice entries, by name (api/catalogue_ids.def holds them with their
// texts). Their values are part of the binary interface.
#ifndef QUADFX_CATALOGUE_IDS_H
#define QUADFX_CATALOGUE_IDS_H

#include <cstdint>

enum CatalogueId : uint32_t {
#define QUADFX_CATALOGUE_ID(name, value, text) name = value,
#include "api/catalogue_ids.def"
#undef QUADFX_CATALOGUE_ID
};

#endif
