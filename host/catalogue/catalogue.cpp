// The catalogue's texts, from the one list of ids, and the registry's rows.
#include "host/catalogue/catalogue.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "api/catalogue_ids.h"

namespace {

// Answers two lookups from tables fixed at compile time: a text by numeric id, and an operator's
// row by name. Both use binary search, so each table must ascend strictly; the static asserts turn
// a misplaced or repeated entry into a build error. RegistryGaps runs both lookups for one
// deliverable and turns each miss into a message. The pointers handed out lead into static tables,
// so callers never free them and they hold for the whole run.
struct Entry {
    uint32_t id;
    const char *text;
};

// Sorted by id.
constexpr Entry kTexts[] = {
#define QUADFX_CATALOGUE_ID(name, value, text) {name, text},
#include "api/catalogue_ids.def"
#undef QUADFX_CATALOGUE_ID
};

// Compares each entry with the one before it. The test is >=, so equal neighbours fail as well:
// ids 7, 7 are refused just like 8, 7.
constexpr bool SortedById() {
    for (size_t i = 1; i < std::size(kTexts); ++i)
        if (kTexts[i - 1].id >= kTexts[i].id) return false;
    return true;
}
static_assert(SortedById(), "catalogue entries must be sorted by id");

using F = OperatorFamily;

// Sorted by name. A deliverable without a row here fails the tests.
constexpr OperatorRow kRows[] = {
    // name, purpose, family, moving, random
    {"quadahead", "places the mono sum at front centre", F::Placement, false, false},
    {"quadbearing", "places the mono sum at an angle around the listener", F::Placement, false, false},
    {"quadbehind", "places the mono sum at rear centre", F::Placement, false, false},
    {"quadechomid", "two short delays (11 and 13 ms) with an adjustable rear level", F::Delay, false, false},
    {"quadechotwin", "echo with its own left and right delays, feedback and wet share", F::Delay, false, false},
    {"quadglide", "glides the mono sum in a straight line from one point to another", F::Motion, true, false},
    {"quadglidedepth", "glides the mono sum between front and rear at centre width", F::Motion, true, false},
    {"quadglidewidth", "glides the mono sum along the front between centre and a side", F::Motion, true, false},
    {"quadlemniscate", "moves the mono sum on a figure of eight through the middle", F::Motion, true, false},
    {"quadmiddle", "places the mono sum between the middle and the rear", F::Placement, false, false},
    {"quadorbit", "circles the mono sum around the listener", F::Motion, true, false},
    {"quadplace", "places the mono sum at a fixed point of the listening square", F::Placement, false, false},
    {"quadrearswing", "glides the mono sum between rear centre and a front corner", F::Motion, true, false},
    {"quadrebalance", "re-encodes stereo with separate left, right, centre and rear levels", F::Mixer, false, false},
    {"quadspread", "widens (negative) or narrows (positive) the stereo image by crossfeed", F::Mixer, false, false},
    {"quadsweep", "turns the mono sum along an arc from one angle to another", F::Motion, true, false},
    {"quadverb", "reverb with seven rooms, its tail matrix-encoded to the rear", F::Reverb, false, false},
    {"quadwander", "lets the mono sum wander between random points", F::Motion, true, true},
};

// The string_view makes this a comparison of characters; two bare const char pointers would
// compare addresses. A prefix sorts before its extensions, so quadglide must stand above
// quadglidedepth.
constexpr bool RowsSortedByName() {
    for (size_t i = 1; i < std::size(kRows); ++i)
        if (std::string_view(kRows[i - 1].name) >= kRows[i].name) return false;
    return true;
}
static_assert(RowsSortedByName(), "registry rows must be sorted by name");

}  // namespace

// lower_bound stops at the first id not below the wanted one. With ids 10, 20, 30, asking for 25
// lands on 30, and the equality test turns that into null. Past the last id it returns end, which
// must be ruled out before it is dereferenced.
const char *CatalogueText(uint32_t id) {
    const Entry *end = std::end(kTexts);
    const Entry *at = std::lower_bound(std::begin(kTexts), end, id,
                                       [](const Entry &e, uint32_t want) { return e.id < want; });
    return at != end && at->id == id ? at->text : nullptr;
}

std::span<const OperatorRow> OperatorRows() { return kRows; }

// The same search by name, byte by byte, so case counts and the whole name must match: "quadglid"
// lands on quadglide and yields null.
const OperatorRow *FindOperatorRow(const std::string &name) {
    const OperatorRow *end = std::end(kRows);
    const OperatorRow *at = std::lower_bound(std::begin(kRows), end, name,
                                             [](const OperatorRow &r, const std::string &want) { return r.name < want; });
    return at != end && at->name == name ? at : nullptr;
}

// Null is caught here because building a std::string from a null pointer is undefined.
const char *OperatorPurpose(const char *name) {
    const OperatorRow *row = name ? FindOperatorRow(name) : nullptr;
    return row ? row->purpose : nullptr;
}

// A missing row is reported first, then the ids in the caller's order. An id passed twice without
// a text gives two lines; with no ids only the row is checked.
std::vector<std::string> RegistryGaps(const std::string &name, std::span<const uint32_t> ids) {
    std::vector<std::string> gaps;
    if (!FindOperatorRow(name)) gaps.push_back(name + " has no row in the operator registry (host/catalogue)");
    for (uint32_t id : ids)
        if (!CatalogueText(id))
            gaps.push_back(name + " publishes catalogue id " + std::to_string(id) +
                           ", which has no text (api/catalogue_ids.def)");
    return gaps;
}
