// The catalogue's texts. Shared entry ids come first (turning senses,
// speeds, rooms), then one block per deliverable in steps of 100: the
// labels, and each slider's unit right after its label, in slot order.
#include "host/catalogue/catalogue.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

struct Entry {
    uint32_t id;
    const char *text;
};

// Sorted by id.
constexpr Entry kTexts[] = {
    // Two-entry choices: the sense of a turn or of an angle.
    {6, "Counterclockwise"},
    {7, "Clockwise"},
    // Four-entry choices: the speeds of the moving panners.
    {8, "Slow"},
    {9, "Medium"},
    {10, "Fast"},
    {11, "Very fast"},
    // The reverb's rooms, named after their early taps, comb lengths and
    // damping: 13 is long and bright, 16 short and bright, 14 short and
    // dark, 17 has late taps louder than early ones and heavy damping, 15
    // has no damping at all, 18 dense early reflections.
    {12, "Concert hall"},
    {13, "Cathedral"},
    {14, "Living room"},
    {15, "Echo chamber"},
    {16, "Small room"},
    {17, "Canyon"},
    {18, "Tiled room"},
    // quadspread
    {101, "Crossfeed"},
    {102, "%"},
    // quadbearing
    {201, "Direction"},
    {202, "Angle"},
    {203, "°"},
    // quadsweep
    {301, "Direction"},
    {302, "Start angle"},
    {303, "°"},
    {304, "End angle"},
    {305, "°"},
    // quadorbit
    {501, "Direction"},
    {502, "Speed"},
    // quadlemniscate
    {601, "Direction"},
    {602, "Speed"},
    // quadglide: +100 is fully left or front, -100 fully right or rear.
    {801, "Start towards left"},
    {802, "%"},
    {803, "Start towards front"},
    {804, "%"},
    {805, "End towards left"},
    {806, "%"},
    {807, "End towards front"},
    {808, "%"},
    // quadrearswing
    {901, "Glide"},
    {902, "Rear centre to front right"},
    {903, "Rear centre to front left"},
    {904, "Front right to rear centre"},
    {905, "Front left to rear centre"},
    // quadglidedepth
    {1001, "Start towards front"},
    {1002, "%"},
    {1003, "End towards front"},
    {1004, "%"},
    // quadglidewidth: along the front edge.
    {1101, "Glide"},
    {1102, "Centre to right"},
    {1103, "Centre to left"},
    {1104, "Right to centre"},
    {1105, "Left to centre"},
    // quadplace
    {1201, "Towards left"},
    {1202, "%"},
    {1203, "Towards front"},
    {1204, "%"},
    // quadwander
    {1301, "Speed"},
    // quadechomid
    {1401, "Rear level"},
    {1402, "dB"},
    // quadechotwin
    {1501, "Wet share"},
    {1502, "%"},
    {1503, "Feedback"},
    {1504, "%"},
    {1505, "Left delay"},
    {1506, "ms"},
    {1507, "Right delay"},
    {1508, "ms"},
    // quadverb
    {1601, "Room"},
    {1602, "Amount"},
    {1603, "%"},
    // quadrebalance
    {1701, "Left level"},
    {1702, "dB"},
    {1703, "Right level"},
    {1704, "dB"},
    {1705, "Centre level"},
    {1706, "dB"},
    {1707, "Rear level"},
    {1708, "dB"},
};

constexpr bool SortedById() {
    for (size_t i = 1; i < std::size(kTexts); ++i)
        if (kTexts[i - 1].id >= kTexts[i].id) return false;
    return true;
}
static_assert(SortedById(), "catalogue entries must be sorted by id");

struct Purpose {
    const char *name;
    const char *line;
};

constexpr Purpose kPurposes[] = {
    {"quadahead", "places the mono sum at front centre"},
    {"quadbehind", "places the mono sum at rear centre"},
    {"quadmiddle", "places the mono sum between the middle and the rear"},
    {"quadplace", "places the mono sum at a fixed point of the listening square"},
    {"quadbearing", "places the mono sum at an angle around the listener"},
    {"quadglide", "glides the mono sum in a straight line from one point to another"},
    {"quadglidedepth", "glides the mono sum between front and rear at centre width"},
    {"quadglidewidth", "glides the mono sum along the front between centre and a side"},
    {"quadrearswing", "glides the mono sum between rear centre and a front corner"},
    {"quadorbit", "circles the mono sum around the listener"},
    {"quadlemniscate", "moves the mono sum on a figure of eight through the middle"},
    {"quadsweep", "turns the mono sum along an arc from one angle to another"},
    {"quadwander", "lets the mono sum wander between random points"},
    {"quadverb", "reverb with seven rooms, its tail matrix-encoded to the rear"},
    {"quadechomid", "two short delays (11 and 13 ms) with an adjustable rear level"},
    {"quadechotwin", "echo with its own left and right delays, feedback and wet share"},
    {"quadrebalance", "re-encodes stereo with separate left, right, centre and rear levels"},
    {"quadspread", "widens (negative) or narrows (positive) the stereo image by crossfeed"},
};

}  // namespace

const char *CatalogueText(uint32_t id) {
    const Entry *end = std::end(kTexts);
    const Entry *at = std::lower_bound(std::begin(kTexts), end, id,
                                       [](const Entry &e, uint32_t want) { return e.id < want; });
    return at != end && at->id == id ? at->text : nullptr;
}

const char *OperatorPurpose(const char *name) {
    if (!name) return nullptr;
    for (const Purpose &p : kPurposes)
        if (std::strcmp(p.name, name) == 0) return p.line;
    return nullptr;
}
