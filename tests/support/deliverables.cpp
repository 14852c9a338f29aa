/*
 * Keeps a hand-written table of what each deliverable should declare, its flag, version text and
 * controls, and looks for the built libraries on disk. The table is built once and shared; lookups
 * by name and the list of names read from it. The disk functions work from the plug-in folder
 * alone and do not consult the table, so a test can set what is expected against what was built. A
 * name is the link between the two sides: it is a row's key and also the library's file name
 * without its extension.
 */
#include "tests/support/deliverables.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "api/catalogue_ids.h"
#include "api/operator_api.h"

#ifndef QUADFX_PLUGIN_DIR
#error "QUADFX_PLUGIN_DIR must name the folder of the built deliverables"
#endif

namespace qtest {

namespace {

// The flag of every row but quadspread's, which has its own.
constexpr uint32_t CommonFlag = 0x00010000;

// The fields are filled by position, so their order must follow GadgetRow's. A slider has no
// entries and its id list stays empty.
GadgetRow Slider(uint16_t label, uint32_t unit, int32_t minimum, int32_t maximum, int32_t initial) {
    return {GadgetSlider, label, unit, minimum, maximum, initial, {}};
}

// The initial value is a zero-based index into ids, not an id. Unit, minimum and maximum are zero,
// as the entries alone set the range.
GadgetRow Choice(uint16_t label, std::vector<uint32_t> ids, int32_t initial) {
    return {GadgetChoice, label, 0, 0, 0, initial, std::move(ids)};
}

// Lays the text out like an RCS Id keyword: the name with ",v" added, the revision, the date and a
// fixed time of midnight.
std::string Version(const char *name, const char *revision, const char *date) {
    return std::string("$Id: ") + name + ",v " + revision + " " + date + " 00:00:00 Pelvarin $";
}

// The name goes into both the row and its version text, so the two cannot disagree.
DeliverableRow Row(const char *name, uint32_t flag, const char *revision, const char *date,
                   std::vector<GadgetRow> gadgets) {
    return {name, flag, Version(name, revision, date), std::move(gadgets)};
}

// Names must be unique, because FindDeliverable stops at the first match and tests use them as
// parameter names. For that use they must also keep to letters, digits and underscores. A
// control's place in its row matters too: tests address parameters by number, and 2 of
// quadechotwin is the left delay.
std::vector<DeliverableRow> MakeTable() {
    const char *r11 = "1.1";
    const char *r10 = "1.0";
    const char *d18 = "2018/09/13";
    const char *d15 = "2015/11/13";
    // Shared by several rows, each of which gets its own copy. An initial value of 0 here means
    // counterclockwise.
    const std::vector<uint32_t> two = {kCounterclockwise, kClockwise};
    // The rows using this list start at index 1, medium.
    const std::vector<uint32_t> four = {kSlow, kMedium, kFast, kVeryFast};
    return {
        Row("quadverb", CommonFlag, r11, d18,
            {Choice(kQuadverbRoom,
                    {kCathedral, kConcertHall, kSmallRoom, kLivingRoom, kTiledRoom, kCanyon, kEchoChamber}, 0),
             Slider(kQuadverbAmount, kQuadverbAmountUnit, 0, 100, 50)}),
        Row("quadechomid", CommonFlag, r11, d18,
            {Slider(kQuadechomidRearLevel, kQuadechomidRearLevelUnit, -20, 6, -1)}),
        Row("quadechotwin", CommonFlag, r11, d18,
            {Slider(kQuadechotwinWetShare, kQuadechotwinWetShareUnit, 0, 100, 50),
             Slider(kQuadechotwinFeedback, kQuadechotwinFeedbackUnit, 5, 95, 40),
             Slider(kQuadechotwinLeftDelay, kQuadechotwinLeftDelayUnit, 5, 1000, 143),
             Slider(kQuadechotwinRightDelay, kQuadechotwinRightDelayUnit, 5, 1000, 203)}),
        Row("quadrearswing", CommonFlag, r10, d15,
            {Choice(kQuadrearswingGlide,
                    {kQuadrearswingRearCentreToFrontRight, kQuadrearswingRearCentreToFrontLeft,
                     kQuadrearswingFrontRightToRearCentre, kQuadrearswingFrontLeftToRearCentre},
                    0)}),
        Row("quadorbit", CommonFlag, r11, d18, {Choice(kQuadorbitDirection, two, 0), Choice(kQuadorbitSpeed, four, 1)}),
        Row("quadlemniscate", CommonFlag, r11, d18,
            {Choice(kQuadlemniscateDirection, two, 0), Choice(kQuadlemniscateSpeed, four, 1)}),
        Row("quadsweep", CommonFlag, r11, d18,
            {Choice(kQuadsweepDirection, two, 0), Slider(kQuadsweepStartAngle, kQuadsweepStartAngleUnit, 0, 359, 0),
             Slider(kQuadsweepEndAngle, kQuadsweepEndAngleUnit, 0, 359, 90)}),
        Row("quadbearing", CommonFlag, r11, d18,
            {Choice(kQuadbearingDirection, two, 0), Slider(kQuadbearingAngle, kQuadbearingAngleUnit, 0, 359, 90)}),
        Row("quadmiddle", CommonFlag, r11, d18, {}),
        Row("quadwander", CommonFlag, r11, d18, {Choice(kQuadwanderSpeed, four, 1)}),
        Row("quadahead", CommonFlag, r11, d18, {}),
        Row("quadplace", CommonFlag, r11, d18,
            {Slider(kQuadplaceTowardsLeft, kQuadplaceTowardsLeftUnit, -100, 100, -100),
             Slider(kQuadplaceTowardsFront, kQuadplaceTowardsFrontUnit, -100, 100, -100)}),
        Row("quadglide", CommonFlag, r11, d18,
            {Slider(kQuadglideStartTowardsLeft, kQuadglideStartTowardsLeftUnit, -100, 100, -100),
             Slider(kQuadglideStartTowardsFront, kQuadglideStartTowardsFrontUnit, -100, 100, 0),
             Slider(kQuadglideEndTowardsLeft, kQuadglideEndTowardsLeftUnit, -100, 100, 0),
             Slider(kQuadglideEndTowardsFront, kQuadglideEndTowardsFrontUnit, -100, 100, 100)}),
        Row("quadglidedepth", CommonFlag, r10, d15,
            {Slider(kQuadglidedepthStartTowardsFront, kQuadglidedepthStartTowardsFrontUnit, -100, 100, -100),
             Slider(kQuadglidedepthEndTowardsFront, kQuadglidedepthEndTowardsFrontUnit, -100, 100, 100)}),
        Row("quadglidewidth", CommonFlag, r11, d18,
            {Choice(kQuadglidewidthGlide,
                    {kQuadglidewidthCentreToRight, kQuadglidewidthCentreToLeft, kQuadglidewidthRightToCentre,
                     kQuadglidewidthLeftToCentre},
                    0)}),
        Row("quadbehind", CommonFlag, r11, d18, {}),
        Row("quadspread", 0x0C4E0000, r11, d18,
            {Slider(kQuadspreadCrossfeed, kQuadspreadCrossfeedUnit, -100, 100, 50)}),
        Row("quadrebalance", CommonFlag, r11, d18,
            {Slider(kQuadrebalanceLeftLevel, kQuadrebalanceLeftLevelUnit, -40, 20, 0),
             Slider(kQuadrebalanceRightLevel, kQuadrebalanceRightLevelUnit, -40, 20, 0),
             Slider(kQuadrebalanceCentreLevel, kQuadrebalanceCentreLevelUnit, -40, 20, -3),
             Slider(kQuadrebalanceRearLevel, kQuadrebalanceRearLevelUnit, -40, 20, 3)}),
    };
}

}  // namespace

// Built on the first call, so it is ready even for a caller that runs during static
// initialisation. The reference stays valid for the rest of the program.
const std::vector<DeliverableRow> &Deliverables() {
    static const std::vector<DeliverableRow> table = MakeTable();
    return table;
}

// Matches the exact name and gives null for an unknown one. The pointer leads into the shared
// table, so the caller must not free it.
const DeliverableRow *FindDeliverable(const std::string &name) {
    for (const DeliverableRow &row : Deliverables())
        if (row.name == name) return &row;
    return nullptr;
}

// Returns a fresh list in table order, which a caller may extend, as the tail test does with the
// monitors. BuiltPlugins sorts its list, so the two need the same order before they are compared.
std::vector<std::string> DeliverableNames() {
    std::vector<std::string> names;
    for (const DeliverableRow &row : Deliverables()) names.push_back(row.name);
    return names;
}

// Only joins the path; whether a file is there is for IsBuilt to say.
std::string PluginPath(const std::string &name) { return std::string(QUADFX_PLUGIN_DIR) + "/" + name + ".so"; }

bool IsBuilt(const std::string &name) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts as built, while a folder of
    // that name or a failed call does not.
    return stat(PluginPath(name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> BuiltPlugins() {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code given, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(QUADFX_PLUGIN_DIR, error)) {
        const std::filesystem::path &path = entry.path();
        // Only the last extension counts: quadverb.so is listed as quadverb, while a name ending
        // in .so.1 is passed over.
        if (entry.is_regular_file(error) && path.extension() == ".so") names.push_back(path.stem().string());
    }
    // Directory order is unspecified, so sorting makes the result repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qtest
