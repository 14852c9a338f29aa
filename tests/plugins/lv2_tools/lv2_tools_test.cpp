// The LV2 bundle as hosts written elsewhere see it: lv2_validate checks its
// description, lv2ls and lv2info read it, lv2file and lv2apply run every
// plug-in. What they show and produce must be what the deliverables say of
// themselves and what `quadfx process` makes of the same audio.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/catalogue/catalogue.h"
#include "host/engine/engine.h"
#include "plugins/monitor/monitor.h"
#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

// Handed to every RunChild call here, for the installed tools and for quadfx itself.
constexpr double ToolSeconds = 60;
// MakeInput asks the demo for one second at this rate, so the same number serves as the frame
// count it expects: 48000 frames.
constexpr int Rate = 48000;
const std::string UriPrefix = "urn:quadfx:";

// Operators whose output moves over their span: their plug-ins carry a span
// control besides the gadgets.
bool Moving(const std::string &name) { return FindOperatorRow(name) && FindOperatorRow(name)->moving; }
// Operators that draw on rand(): an unseeded plug-in cannot match a file bit for bit.
bool Random(const std::string &name) { return FindOperatorRow(name) && FindOperatorRow(name)->random; }

// Splits the build's comma-separated list and keeps its order. An empty list gives no names, and a
// comma at the very end adds no empty one. The suites take their parameters from here, so a name
// added to the list is tested without further changes.
std::vector<std::string> OperatorNames() {
    std::vector<std::string> names;
    std::stringstream list(QUADFX_OPERATOR_LIST);
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    return names;
}

// The program's path on PATH, or "" when it is not installed.
std::string Tool(const std::string &name) {
    // With PATH unset, getenv returns null, which a stringstream must not be built from; the two
    // usual directories stand in.
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH stands for the current directory, so it becomes "." and not a
        // path that starts at the root.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        // The first executable match wins, the order a shell searches in.
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // REQUIRE_TOOLS takes the empty string as its sign to skip.
    return "";
}

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper it would
// end the helper and let the test go on. It belongs at the top of a test, before RunTool, which
// would put an empty program name in front of the arguments for a missing tool.
#define REQUIRE_TOOLS(...)                                                              \
    for (const char *tool : {__VA_ARGS__})                                              \
        if (Tool(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";

// Runs an installed tool with only the build's bundle on the LV2 path.
qtest::ChildRun RunTool(const std::string &tool, std::vector<std::string> args) {
    // The 1 overwrites an LV2_PATH the user already has. The setting stays in this process after
    // the call, so later children start from it too.
    setenv("LV2_PATH", QUADFX_LV2_DIR, 1);
    // args is taken by value, so putting the program in front leaves the caller's list as it was.
    args.insert(args.begin(), Tool(tool));
    return qtest::RunChild(args, ToolSeconds);
}

// The failure text for a child process: without both streams a wrong exit code would say little
// about what the tool disliked.
std::string Shown(const qtest::ChildRun &run) {
    return run.Describe() + "\n--- stdout\n" + run.out + "\n--- stderr\n" + run.err;
}

// A newline at the end of the text adds no empty last line. A carriage return stays on its line;
// Trimmed takes it off the end.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Trimmed(const std::string &s) {
    // For a tab, a space and "Port 3:" followed by a carriage return, from is 2 and the last kept
    // character is at 8, so 8 + 1 - 2 = 7 characters remain: "Port 3:".
    const size_t from = s.find_first_not_of(" \t");
    if (from == std::string::npos) return "";
    return s.substr(from, s.find_last_not_of(" \t\r") + 1 - from);
}

// Owns one temporary directory for as long as the object lives. Pass it by reference, as the
// helpers do: a copy would hold the same path, and its destructor would delete the directory while
// the first object is still in use.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "quadfx-lv2-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X in place, so it needs the string's own
        // buffer. When it fails, path stays empty, and that is what the fixture's SetUp checks.
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~ScratchDir() {
        // The overload with an error code is used so that a failed removal does not throw out of a
        // destructor.
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    // A plain join with no check: with an empty path the result would lie in the root directory,
    // so make sure path is set before using it.
    std::string operator/(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

// ---- what lv2info shows ----------------------------------------------------

struct PortView {
    int index = -1;
    std::string symbol, name;
    // Optional, so that a value lv2info does not show differs from a shown 0. An empty optional
    // compares unequal to every number, so a missing line fails the test's EXPECT_EQ.
    std::optional<double> minimum, maximum, defaultValue;
    std::vector<std::pair<double, std::string>> scalePoints;  // as listed
};

// The ports of lv2info's text, by index.
std::map<int, PortView> ReadPorts(const std::string &text) {
    std::map<int, PortView> ports;
    // Points into the map while the port's lines are read. Adding later ports does not move the
    // nodes of a std::map, so the pointer stays good.
    PortView *port = nullptr;
    std::string key;
    for (const std::string &raw : Lines(text)) {
        const std::string line = Trimmed(raw);
        if (line.empty()) continue;
        int index = 0;
        char colon = 0;
        // Both fields must be read, and the character right after the digits must be the colon:
        // "Port 3:" opens port 3, while "Port 3 x" reads a space there and is treated as an
        // ordinary line.
        if (std::sscanf(line.c_str(), "Port %d%c", &index, &colon) == 2 && colon == ':') {
            port = &ports[index];
            port->index = index;
            continue;
        }
        // Lines ahead of the first port heading describe the plug-in itself and are passed over.
        if (!port) continue;
        const size_t sep = line.find(':');
        // A key line starts with a capital and has nothing but letters and spaces before its first
        // colon. "Scale Points:" passes; an entry such as 0 = "Near: left" does not, as it starts
        // with a digit, so a colon inside a label does no harm. line[0] exists because empty lines
        // were skipped above.
        const bool keyed = sep != std::string::npos && std::isupper(static_cast<unsigned char>(line[0])) &&
                           line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz ") == sep;
        if (keyed) {
            // key outlives this line on purpose: the scale points follow their heading on lines of
            // their own. A key that is not stored below still replaces it and so ends the list.
            key = line.substr(0, sep);
            const std::string value = Trimmed(line.substr(sep + 1));
            if (key == "Symbol") port->symbol = value;
            else if (key == "Name") port->name = value;
            else if (key == "Minimum") port->minimum = std::stod(value);
            else if (key == "Maximum") port->maximum = std::stod(value);
            else if (key == "Default") port->defaultValue = std::stod(value);
            continue;
        }
        // In 2 = "Wide" the separator is at 1, so the value is the one character before it. The
        // label starts at 1 + 4 = 5 and has 10 - 1 - 5 = 4 characters, which leaves out both
        // quotes.
        const size_t eq = line.find(" = \"");
        if (key == "Scale Points" && eq != std::string::npos && line.back() == '"')
            port->scalePoints.emplace_back(std::stod(line.substr(0, eq)), line.substr(eq + 4, line.size() - eq - 5));
    }
    return ports;
}

// The units:unit of each port, from the plug-in's description as lilv
// writes it out (lv2info -p), read as N-Triples (sordi).
std::map<int, std::string> ReadUnits(const std::string &uri, const ScratchDir &dir, std::string *trouble) {
    const std::string ttl = dir / "ports.ttl";
    const auto written = RunTool("lv2info", {"-p", ttl, uri});
    // Runs even when lv2info failed, so the trouble text holds the output of both tools; their
    // exit codes are looked at together.
    const auto triples = RunTool("sordi", {ttl});
    if (written.exitCode != 0 || triples.exitCode != 0) {
        *trouble = Shown(written) + Shown(triples);
        return {};
    }
    const std::string indexPredicate = "<http://lv2plug.in/ns/lv2core#index>";
    const std::string unitPredicate = "<http://lv2plug.in/ns/extensions/units#unit>";
    // A port's index and its unit are separate statements tied together by their subject, and they
    // may come in either order. Both are collected first and joined once all lines are read.
    std::map<std::string, int> indexOf;
    std::map<std::string, std::string> unitOf;
    for (const std::string &line : Lines(triples.out)) {
        std::stringstream words(line);
        std::string subject, predicate, object;
        // Splitting at white space cuts an object that contains spaces, but the two predicates
        // wanted here have an integer or an IRI as object. An integer appears as "6" in quotes
        // with its type behind; reading after the first quote, stoi stops at the second and gives
        // 6.
        words >> subject >> predicate >> object;
        if (predicate == indexPredicate && object.size() > 2 && object[0] == '"')
            indexOf[subject] = std::stoi(object.substr(1));
        else if (predicate == unitPredicate)
            unitOf[subject] = object;
    }
    // A port without a unit gets no entry, which the tests rely on for choices and print as
    // "(none)" for the rest.
    std::map<int, std::string> units;
    for (const auto &[subject, index] : indexOf)
        if (unitOf.count(subject)) units[index] = unitOf[subject];
    return units;
}

// The units: term of a catalogue unit text.
std::string UnitTerm(const std::string &unit) {
    static const std::map<std::string, std::string> terms = {
        {"%", "pc"}, {"ms", "ms"}, {"dB", "db"}, {"\xC2\xB0", "degree"}, {"s", "s"}};
    // A unit missing from the table gives a text that cannot equal any IRI, so the comparison
    // fails and names the unit instead of letting it through.
    const auto found = terms.find(unit);
    return found == terms.end() ? "(no term for \"" + unit + "\")"
                                : "<http://lv2plug.in/ns/extensions/units#" + found->second + ">";
}

// ---- sound files -------------------------------------------------------------

struct Audio {
    int channels = 0, rate = 0, format = 0;
    // Channel c of frame f is at f * channels + c.
    std::vector<float> samples;  // interleaved
    // The check keeps the empty Audio that a failed read returns from dividing by zero.
    size_t Frames() const { return channels ? samples.size() / channels : 0; }
};

// A file as floats: 16-bit samples as s / 32768, float samples as stored.
Audio ReadAudio(const std::string &path) {
    // libsndfile wants the format field to be zero when a file is opened for reading.
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    Audio audio;
    if (!file) {
        // ADD_FAILURE and not ASSERT, which cannot be used in a function that returns a value. The
        // caller goes on with zero channels and no samples.
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return audio;
    }
    audio.channels = info.channels;
    audio.rate = info.samplerate;
    audio.format = info.format;
    const size_t count = static_cast<size_t>(info.frames) * info.channels;
    // Read as shorts so that the scale is set here and not by the library: 16384 becomes 0.5 and
    // -32768 becomes -1. A float holds each of these quotients exactly, which the bit for bit
    // comparisons depend on.
    if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        std::vector<short> shorts(count);
        EXPECT_EQ(sf_readf_short(file, shorts.data(), info.frames), info.frames);
        for (short s : shorts) audio.samples.push_back(static_cast<float>(s) / 32768.0f);
    } else {
        audio.samples.resize(count);
        EXPECT_EQ(sf_readf_float(file, audio.samples.data(), info.frames), info.frames);
    }
    sf_close(file);
    return audio;
}

// Float samples are written so that values read by ReadAudio reach the plug-in hosts unchanged. A
// failed ASSERT ends this function but not its caller, which must check for itself if it cannot go
// on.
void WriteFloatWav(const std::string &path, const Audio &audio) {
    SF_INFO info{};
    info.channels = audio.channels;
    info.samplerate = audio.rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    EXPECT_EQ(sf_writef_float(file, audio.samples.data(), static_cast<sf_count_t>(audio.Frames())),
              static_cast<sf_count_t>(audio.Frames()));
    sf_close(file);
}

// One level over all channels together; an empty file counts as 0 instead of dividing by zero.
double Rms(const Audio &audio) {
    double sum = 0;
    for (float s : audio.samples) sum += static_cast<double>(s) * s;
    return audio.samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(audio.samples.size()));
}

// ---- the bundle's description ------------------------------------------------------

TEST(Lv2Bundle, ValidatesWithoutErrors) {
    REQUIRE_TOOLS("lv2_validate", "sord_validate");
    std::vector<std::string> ttls;
    for (const auto &entry : fs::directory_iterator(QUADFX_LV2_BUNDLE))
        if (entry.path().extension() == ".ttl") ttls.push_back(entry.path().string());
    // The directory gives its entries in no set order; sorting keeps the command line the same
    // from run to run.
    std::sort(ttls.begin(), ttls.end());
    // With 18 deliverables, 23 files are expected. A stray file fails here as well as a missing
    // one.
    ASSERT_EQ(ttls.size(), OperatorNames().size() + 5)
        << "manifest.ttl, one NAME.ttl per deliverable, decoder.ttl, headphones.ttl and the two encoders'";
    const auto run = RunTool("lv2_validate", ttls);
    EXPECT_EQ(run.exitCode, 0) << Shown(run);
    // The exit code alone is not relied on, and the summary is looked for in both streams. The
    // word in front of the number keeps "10 errors" from matching.
    EXPECT_NE((run.out + run.err).find("Found 0 errors"), std::string::npos) << Shown(run);
}

TEST(Lv2Bundle, ListsOnePluginPerDeliverableTheTwoMonitorsAndTheTwoEncoders) {
    REQUIRE_TOOLS("lv2ls");
    const auto run = RunTool("lv2ls", {});
    ASSERT_EQ(run.exitCode, 0) << Shown(run);
    std::vector<std::string> listed;
    for (const std::string &line : Lines(run.out))
        if (!Trimmed(line).empty()) listed.push_back(Trimmed(line));
    // Both lists are sorted and compared as vectors, so the order does not matter but a plug-in
    // listed twice, or one too many, fails.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected;
    for (const std::string &name : OperatorNames()) expected.push_back(UriPrefix + name);
    // The list and the bundle come from the same build, so a name lost from both would go
    // unnoticed without a fixed number.
    EXPECT_EQ(expected.size(), 18u);
    expected.push_back(UriPrefix + "decoder");
    expected.push_back(UriPrefix + "headphones");
    expected.push_back(UriPrefix + "encoder-4.0");
    expected.push_back(UriPrefix + "encoder-5.1");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

// ---- one plug-in per deliverable ---------------------------------------------------

class Lv2Plugin : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test writes files
        // without a directory of its own.
        ASSERT_FALSE(dir.path.empty());
        op = quadfx::LoadOperator(GetParam(), QUADFX_PLUGIN_DIR);
    }
    std::string Uri() const { return UriPrefix + GetParam(); }

    // The plug-in's ports as lv2info shows them.
    std::map<int, PortView> Ports() {
        const auto run = RunTool("lv2info", {Uri()});
        EXPECT_EQ(run.exitCode, 0) << Shown(run);
        return ReadPorts(run.out);
    }

    ScratchDir dir;
    std::unique_ptr<quadfx::Operator> op;
};

constexpr int FirstControl = 6;  // after the audio, transport and latency ports

TEST_P(Lv2Plugin, ShowsTheControlsOfTheDeliverable) {
    REQUIRE_TOOLS("lv2info", "sordi");
    const auto ports = Ports();
    std::string trouble;
    const auto units = ReadUnits(Uri(), dir, &trouble);
    ASSERT_TRUE(trouble.empty()) << trouble;

    const bool moving = Moving(GetParam());
    // The controls, then the freewheel port, the five measured sums and the playhead.
    EXPECT_EQ(ports.size(), FirstControl + op->gadgets.size() + (moving ? 1 : 0) + 1 + 5 + 1);
    // With three gadgets and a span the controls are ports 6, 7 and 8, span is 9, freewheel 10,
    // the sums 11 to 15 and playhead 16, which makes 17 ports in all. Without a span everything
    // from freewheel on moves down by one.
    const int freewheel = FirstControl + static_cast<int>(op->gadgets.size()) + (moving ? 1 : 0);
    ASSERT_TRUE(ports.count(freewheel));
    EXPECT_EQ(ports.at(freewheel).symbol, "freewheel");
    ASSERT_TRUE(ports.count(freewheel + 1 + 5));
    EXPECT_EQ(ports.at(freewheel + 1 + 5).symbol, "playhead");
    for (size_t i = 0; i < op->gadgets.size(); ++i) {
        const quadfx::Gadget &g = op->gadgets[i];
        const int index = FirstControl + static_cast<int>(i);
        SCOPED_TRACE("gadget " + std::to_string(g.slot) + ", port " + std::to_string(index));
        // at() throws for a missing key, so the test stops here with a readable failure first.
        ASSERT_TRUE(ports.count(index));
        const PortView &port = ports.at(index);
        EXPECT_EQ(port.name, quadfx::CatalogueOrId(g.labelId));
        EXPECT_FALSE(port.symbol.empty());
        EXPECT_EQ(port.minimum, g.minimum);
        EXPECT_EQ(port.maximum, g.maximum);
        EXPECT_EQ(port.defaultValue, g.defaultValue);
        if (g.kind == GadgetChoice) {
            auto points = port.scalePoints;  // lv2info lists them in no set order
            std::sort(points.begin(), points.end());
            ASSERT_EQ(points.size(), g.entryIds.size());
            for (size_t e = 0; e < points.size(); ++e) {
                // Once sorted by value, entry e must have exactly the value e; the label check
                // then shows that the numbers and the catalogue's entries are in step.
                EXPECT_EQ(points[e].first, static_cast<double>(e));
                EXPECT_EQ(points[e].second, quadfx::CatalogueOrId(g.entryIds[e]));
            }
            EXPECT_EQ(units.count(index), 0u);
        } else {
            EXPECT_TRUE(port.scalePoints.empty());
            EXPECT_EQ(units.count(index) ? units.at(index) : "(none)", UnitTerm(quadfx::CatalogueOrId(g.unitId)));
        }
    }
    if (moving) {
        const int index = FirstControl + static_cast<int>(op->gadgets.size());
        ASSERT_TRUE(ports.count(index));
        const PortView &span = ports.at(index);
        EXPECT_EQ(span.symbol, "span");
        // All three must be present before they are dereferenced below.
        ASSERT_TRUE(span.minimum && span.maximum && span.defaultValue);
        // 0.1 has no exact binary form and passes through text on its way here, so it gets a
        // tolerance; 3600 and 10 are exact.
        EXPECT_NEAR(*span.minimum, 0.1, 1e-6);
        EXPECT_EQ(*span.maximum, 3600);
        EXPECT_EQ(*span.defaultValue, 10);
        EXPECT_EQ(units.count(index) ? units.at(index) : "(none)", UnitTerm("s"));
    }
}

// A value other than the default for each gadget, spread over the range, so
// that a setting the plug-in loses changes its output.
std::vector<int32_t> OtherValues(const quadfx::Operator &op) {
    std::vector<int32_t> values;
    const auto count = static_cast<int64_t>(op.gadgets.size());
    for (int64_t i = 0; i < count; ++i) {
        const quadfx::Gadget &g = op.gadgets[i];
        int64_t v;
        if (g.kind == GadgetChoice) {
            // The next entry, wrapping round: a default of 2 among three entries gives 0. A choice
            // needs at least two entries for this to differ from its default.
            v = (g.defaultValue + 1) % static_cast<int64_t>(g.entryIds.size());
        } else {
            // Gadget i sits at (i + 1) / (count + 1) of its range: three gadgets that each run
            // from 0 to 100 get 25, 50 and 75. The 64-bit arithmetic keeps a wide range from
            // overflowing.
            v = g.minimum + (static_cast<int64_t>(g.maximum) - g.minimum) * (i + 1) / (count + 1);
            // A default met by chance is stepped over: with a default of 50 the second gadget
            // above would get 51. At the maximum the step goes down, to stay in range.
            if (v == g.defaultValue) v = v < g.maximum ? v + 1 : v - 1;
        }
        values.push_back(static_cast<int32_t>(v));
    }
    return values;
}

// The same fixture under a second name, so that rendering is a suite of its own; it therefore
// needs its own instantiation below.
class Lv2Render : public Lv2Plugin {};

// The demo signal, one second, as a 16-bit file for quadfx and a float copy
// holding the same values for the plug-in hosts.
void MakeInput(const ScratchDir &dir, Audio *input) {
    const std::string in16 = dir / "in16.wav";
    const auto run = qtest::RunChild({QUADFX_BIN, "demo", "--seconds", "1", "--rate", std::to_string(Rate), in16},
                                     ToolSeconds);
    ASSERT_EQ(run.exitCode, 0) << Shown(run);
    *input = ReadAudio(in16);
    ASSERT_EQ(input->channels, 2);
    ASSERT_EQ(input->Frames(), static_cast<size_t>(Rate));
    // A silent channel would let a plug-in that drops or swaps it pass the comparison, so each
    // channel must hold some sound.
    for (int c = 0; c < 2; ++c) {
        bool sounds = false;
        for (size_t f = 0; f < input->Frames(); ++f) sounds |= input->samples[f * 2 + c] != 0;
        ASSERT_TRUE(sounds) << "channel " << c << " of the demo is silent";
    }
    WriteFloatWav(dir / "in.wav", *input);
}

TEST_P(Lv2Render, HostsGiveTheOutputOfQuadfx) {
    REQUIRE_TOOLS("lv2file", "lv2apply", "lv2info");
    Audio input;
    ASSERT_NO_FATAL_FAILURE(MakeInput(dir, &input));
    const double seconds = static_cast<double>(input.Frames()) / input.rate;

    // quadfx with the other values, and with the defaults to show they matter.
    const std::vector<int32_t> values = OtherValues(*op);
    // Dither would add noise of its own to the reference, and the comparison below is bit for bit.
    std::vector<std::string> quadfx = {QUADFX_BIN, "process", GetParam(), dir / "in16.wav", dir / "expected.wav",
                                       "--no-dither", "--quiet"};
    for (size_t i = 0; i < values.size(); ++i) {
        quadfx.push_back("--set");
        quadfx.push_back(std::to_string(op->gadgets[i].slot) + "=" + std::to_string(values[i]));
    }
    const auto reference = qtest::RunChild(quadfx, ToolSeconds);
    ASSERT_EQ(reference.exitCode, 0) << Shown(reference);
    const Audio expected = ReadAudio(dir / "expected.wav");
    // Where rand() takes part, a difference between two runs would prove nothing about the
    // settings, and without gadgets there are none to try.
    if (!values.empty() && !Random(GetParam())) {
        const auto plain = qtest::RunChild({QUADFX_BIN, "process", GetParam(), dir / "in16.wav", dir / "plain.wav",
                                            "--no-dither", "--quiet"},
                                           ToolSeconds);
        ASSERT_EQ(plain.exitCode, 0) << Shown(plain);
        ASSERT_NE(ReadAudio(dir / "plain.wav").samples, expected.samples) << "the settings change nothing";
    }

    // The plug-in's symbols, by gadget, as the host reads them.
    const auto ports = Ports();
    std::vector<std::pair<std::string, std::string>> controls;
    char spanText[32];
    // Seventeen significant digits bring a double back unchanged from text, and the longest such
    // number fits in the 32 characters.
    std::snprintf(spanText, sizeof spanText, "%.17g", seconds);
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_TRUE(ports.count(FirstControl + static_cast<int>(i)));
        controls.emplace_back(ports.at(FirstControl + static_cast<int>(i)).symbol, std::to_string(values[i]));
    }
    if (Moving(GetParam())) controls.emplace_back("span", spanText);  // the whole file, as quadfx has it

    for (const std::string tool : {"lv2file", "lv2apply"}) {
        const std::string out = dir / (tool + ".wav");
        std::vector<std::string> args;
        // The two hosts take a control differently: lv2file wants symbol:value as one argument
        // after -p, lv2apply the symbol and the value as two after -c. The URI goes last for both.
        if (tool == "lv2file") {
            args = {"-b", "4096", "-i", dir / "in.wav", "-o", out};
            for (const auto &[symbol, value] : controls) args.insert(args.end(), {"-p", symbol + ":" + value});
        } else {
            args = {"-i", dir / "in.wav", "-o", out};
            for (const auto &[symbol, value] : controls) args.insert(args.end(), {"-c", symbol, value});
        }
        args.push_back(Uri());
        SCOPED_TRACE(tool);
        const auto run = RunTool(tool, args);
        ASSERT_EQ(run.exitCode, 0) << Shown(run);
        const Audio got = ReadAudio(out);
        ASSERT_EQ(got.channels, 2);
        // The loops below use one index for both files. No lag is searched for either, so the
        // output must line up from the first frame.
        ASSERT_EQ(got.Frames(), expected.Frames());
        if (Random(GetParam())) {
            // rand() is not seeded in the plug-in: alike, not equal. The
            // level depends on where the path happens to go, within about
            // a factor of two between the quietest and loudest points.
            for (float s : got.samples) ASSERT_TRUE(std::isfinite(s));
            // The bounds leave room beyond the factor of two: a reference level of 0.1 accepts
            // anything between about 0.033 and 0.3.
            const double rms = Rms(got), want = Rms(expected);
            EXPECT_GT(want, 0);
            EXPECT_GT(rms, want / 3);
            EXPECT_LT(rms, want * 3);
            continue;
        }
        // Bits are compared, not values, so 0 and -0 count as different. first keeps the earliest
        // difference; sample 7, for example, is reported as frame 3, channel 1.
        size_t differ = 0, first = 0;
        for (size_t k = 0; k < got.samples.size(); ++k)
            if (std::memcmp(&got.samples[k], &expected.samples[k], sizeof(float)) != 0 && differ++ == 0) first = k;
        EXPECT_EQ(differ, 0u) << "first at frame " << first / 2 << " channel " << first % 2 << ": "
                              << got.samples[first] << " for " << expected.samples[first];
    }
}

// Google Test accepts letters, digits and underscores in these names and wants them unique, which
// the names in the operator list must respect.
std::string ParamName(const testing::TestParamInfo<std::string> &info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Deliverables, Lv2Plugin, testing::ValuesIn(OperatorNames()), ParamName);
INSTANTIATE_TEST_SUITE_P(Deliverables, Lv2Render, testing::ValuesIn(OperatorNames()), ParamName);

}  // namespace

// ---- the decoder and the headphone monitor ------------------------------------------

// b at a lag of d frames against a, channels mapped: the largest difference.
double LargestDifference(const Audio &a, const Audio &b, const std::vector<int> &channelOfB, size_t d) {
    // With d = 64, frame 0 of a is held against frame 64 of b. The loop stops at whichever file
    // ends first, so when both have the same length the last d frames of a are not compared.
    double worst = 0;
    for (size_t f = 0; f + d < b.Frames() && f < a.Frames(); ++f)
        for (size_t c = 0; c < channelOfB.size(); ++c)
            worst = std::max(worst, std::fabs(static_cast<double>(a.samples[f * a.channels + channelOfB[c]]) -
                                              b.samples[(f + d) * b.channels + c]));
    return worst;
}

// The lag, up to max frames, at which b follows a most closely.
size_t BestLag(const Audio &a, const Audio &b, const std::vector<int> &channelOfB, size_t max) {
    size_t best = 0;
    double least = 1e9;
    for (size_t d = 0; d <= max; ++d) {
        const double worst = LargestDifference(a, b, channelOfB, d);
        // The strict comparison keeps the smallest lag among equals, so two silent files give 0.
        if (worst < least) least = worst, best = d;
    }
    return best;
}

// What the plug-in reports on its latency port at the test's rate.
size_t ReportedLatency(quadfx::plugin::MonitorKind kind, int rate) {
    std::string why;
    const auto monitor = quadfx::plugin::Monitor::Create(kind, rate, 4096, "", &why);
    // The failure is recorded without leaving the function, as a value must be returned; the
    // caller then sees a latency of 0.
    EXPECT_TRUE(monitor) << why;
    return monitor ? monitor->Latency() : 0;
}

// The table below runs both directions from -100 to 100: towardsLeft 100 is fully left and
// towardsFront -100 fully to the rear.
struct Placed {
    const char *name;
    int towardsLeft, towardsFront;
    int loudest;  // the plug-in's output: 0 left, 1 centre, 2 right, 3 rear
};
// Lets Google Test print the placement's name in place of the raw bytes of the struct. It is found
// through the type, so it has to stay in the same namespace as Placed.
void PrintTo(const Placed &p, std::ostream *os) { *os << p.name; }

class Lv2Decoder : public testing::TestWithParam<Placed> {
protected:
    // quadplace's encoding of noise at the placement, as a float file.
    void Encode(const Placed &p) {
        ASSERT_EQ(qtest::RunChild({QUADFX_BIN, "demo", dir / "demo.wav", "--seconds", "1"}, ToolSeconds).exitCode, 0);
        const auto run = qtest::RunChild({QUADFX_BIN, "process", "quadplace", dir / "demo.wav", dir / "enc.wav",
                                          "--quiet", "--set", "1=" + std::to_string(p.towardsLeft), "--set",
                                          "2=" + std::to_string(p.towardsFront)},
                                         ToolSeconds);
        ASSERT_EQ(run.exitCode, 0) << Shown(run);
        // A float copy of the very samples that quadfx decodes, so both sides start from equal
        // input.
        WriteFloatWav(dir / "enc_f.wav", ReadAudio(dir / "enc.wav"));
    }
    ScratchDir dir;
};

// The decoder plug-in gives quadfx decode's four feeds (to its rounding to
// 16 bits), late by the latency it reports, and the placement is loudest in
// its own output.
TEST_P(Lv2Decoder, GivesTheFeedsOfQuadfxDecode) {
    REQUIRE_TOOLS("lv2file");
    const Placed &p = GetParam();
    // A failed ASSERT inside Encode leaves Encode alone; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(Encode(p));
    const auto decode = qtest::RunChild({QUADFX_BIN, "decode", dir / "enc.wav", dir / "dec.wav"}, ToolSeconds);
    ASSERT_EQ(decode.exitCode, 0) << Shown(decode);
    const auto run = RunTool("lv2file", {"-i", dir / "enc_f.wav", "-o", dir / "plugin.wav", UriPrefix + "decoder"});
    ASSERT_EQ(run.exitCode, 0) << Shown(run);
    const Audio want = ReadAudio(dir / "dec.wav"), got = ReadAudio(dir / "plugin.wav");
    ASSERT_EQ(want.channels, 4);
    ASSERT_EQ(got.channels, 4);
    const std::vector<int> fileChannelOf = {0, 2, 1, 3};  // plug-in L C R rear; the file L R C rear
    // The lag is measured from the sound here and compared with the reported latency further down,
    // so neither is taken on trust. A delay above 1024 frames could not be found and would show up
    // as a large difference.
    const size_t lag = BestLag(want, got, fileChannelOf, 1024);
    // One 16-bit step is 1 / 32768; the extra hundredth leaves room for float arithmetic.
    EXPECT_LE(LargestDifference(want, got, fileChannelOf, lag), 1.01 / 32768) << "lag " << lag;
    EXPECT_EQ(lag, ReportedLatency(quadfx::plugin::MonitorKind::Decoder, got.rate));
    std::array<double, 4> energy{};
    for (size_t f = 0; f < got.Frames(); ++f)
        for (int c = 0; c < 4; ++c) energy[c] += std::pow(got.samples[f * 4 + c], 2);
    EXPECT_EQ(std::max_element(energy.begin(), energy.end()) - energy.begin(), p.loudest)
        << energy[0] << " " << energy[1] << " " << energy[2] << " " << energy[3];
}

// The headphone plug-in gives what quadfx decode --headphones writes (to its
// rounding), late by the latency it reports.
TEST_P(Lv2Decoder, HeadphonesGiveQuadfxDecodeHeadphones) {
    REQUIRE_TOOLS("lv2file", "lv2info");
    const Placed &p = GetParam();
    // Leaves out the left and right edge, before any audio is made for them.
    if (p.towardsFront == 0) GTEST_SKIP() << "the corners and centres are enough";
    ASSERT_NO_FATAL_FAILURE(Encode(p));
    const auto decode =
        qtest::RunChild({QUADFX_BIN, "decode", dir / "enc.wav", dir / "ears.wav", "--headphones"}, ToolSeconds);
    ASSERT_EQ(decode.exitCode, 0) << Shown(decode);
    const auto run = RunTool("lv2file", {"-i", dir / "enc_f.wav", "-o", dir / "plugin.wav", UriPrefix + "headphones"});
    ASSERT_EQ(run.exitCode, 0) << Shown(run);
    const Audio want = ReadAudio(dir / "ears.wav"), got = ReadAudio(dir / "plugin.wav");
    ASSERT_EQ(got.channels, 2);
    const size_t lag = BestLag(want, got, {0, 1}, 2048);
    EXPECT_LE(LargestDifference(want, got, {0, 1}, lag), 1.01 / 32768) << "lag " << lag;
    EXPECT_EQ(lag, ReportedLatency(quadfx::plugin::MonitorKind::Headphones, got.rate));
}

// The three rear placements all expect output 3, as the decoder has a single rear feed.
INSTANTIATE_TEST_SUITE_P(
    CornersAndEdges, Lv2Decoder,
    testing::Values(Placed{"FrontLeft", 100, 100, 0}, Placed{"FrontRight", -100, 100, 2},
                    Placed{"FrontCentre", 0, 100, 1}, Placed{"LeftEdge", 100, 0, 0}, Placed{"RightEdge", -100, 0, 2},
                    Placed{"RearCentre", 0, -100, 3}, Placed{"RearLeft", 100, -100, 3},
                    Placed{"RearRight", -100, -100, 3}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// The encoder plug-ins, run by lv2file on a 4.0 and a 5.1 mix, give what
// quadfx encode --float writes for that layout.
TEST(Lv2Encoder, GivesTheOutputOfQuadfxEncode) {
    REQUIRE_TOOLS("lv2file");
    ScratchDir dir;
    for (const auto &[uri, layout, channels] :
         {std::tuple{"encoder-4.0", "4.0", 4}, std::tuple{"encoder-5.1", "5.1", 6}}) {
        SCOPED_TRACE(uri);
        Audio mix;
        mix.channels = channels;
        mix.rate = 48000;
        // Each channel has its own frequency, from 0.006 radians a frame for the first to 0.016
        // for the sixth, so channels taken in the wrong order change the result.
        for (int f = 0; f < 20000; ++f)
            for (int c = 0; c < channels; ++c)
                mix.samples.push_back(static_cast<float>(0.25 * std::sin(0.002 * (c + 3) * f)));
        WriteFloatWav(dir / "mix.wav", mix);
        // With --float the file is not rounded to 16 bits, which is what allows an exact
        // comparison below.
        const auto encode = qtest::RunChild(
            {QUADFX_BIN, "encode", dir / "mix.wav", dir / "cli.wav", "--layout", layout, "--float", "--quiet"},
            ToolSeconds);
        ASSERT_EQ(encode.exitCode, 0) << Shown(encode);
        const auto run = RunTool("lv2file", {"-i", dir / "mix.wav", "-o", dir / "plugin.wav", UriPrefix + uri});
        ASSERT_EQ(run.exitCode, 0) << Shown(run);
        const Audio want = ReadAudio(dir / "cli.wav"), got = ReadAudio(dir / "plugin.wav");
        ASSERT_EQ(got.channels, 2);
        // Compares length and values at once with no tolerance and no lag, so a plug-in that
        // delayed its output would fail here.
        EXPECT_EQ(got.samples, want.samples);
    }
}

}  // namespace
