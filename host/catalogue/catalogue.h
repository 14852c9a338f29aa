// The host's string catalogue: the texts a user sees for the label, unit and
// choice ids of every deliverable's gadgets, and a one-line purpose of each
// deliverable. Texts are UTF-8.
#ifndef QUADFX_HOST_CATALOGUE_H
#define QUADFX_HOST_CATALOGUE_H

#include <cstdint>

// The text of a catalogue id, or null when the catalogue has none.
const char *CatalogueText(uint32_t id);

// One line saying what the deliverable NAME ("quadverb") does, or null.
const char *OperatorPurpose(const char *name);

#endif
