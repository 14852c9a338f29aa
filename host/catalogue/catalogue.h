// The host's string catalogue and the operator registry. The catalogue: the
// texts a user sees for the label, unit and choice ids of every
// deliverable's gadgets (api/catalogue_ids.def). The registry: one row per
// deliverable with what the host, the plug-ins and the pictures know of it
// beyond its descriptor. Texts are UTF-8.
#ifndef QUADFX_HOST_CATALOGUE_H
#define QUADFX_HOST_CATALOGUE_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The text of a catalogue id, or null when the catalogue has none.
const char *CatalogueText(uint32_t id);

// What a deliverable does to the sound.
enum class OperatorFamily {
    Placement,  // puts the mono sum at one point
    Motion,     // moves the mono sum along a path
    Reverb,
    Delay,
    Mixer,  // re-weighs or crossfeeds the stereo input
};

// One deliverable.
struct OperatorRow {
    const char *name;       // file NAME.so, "quadverb"
    const char *purpose;    // one line saying what it does
    OperatorFamily family;  // what it does to the sound
    bool moving;            // its settings describe a motion over its span (the plug-ins' Span control)
    bool random;            // draws from the C library's generator: a run depends on the seed
};

// Every row, sorted by name.
std::span<const OperatorRow> OperatorRows();

// The row of the deliverable NAME, or null.
const OperatorRow *FindOperatorRow(const std::string &name);

// One line saying what the deliverable NAME does, or null.
const char *OperatorPurpose(const char *name);

// What the registry and the catalogue lack for a deliverable NAME that
// publishes these catalogue ids: one line per gap, none when complete.
std::vector<std::string> RegistryGaps(const std::string &name, std::span<const uint32_t> ids);

#endif
