// Writes the bundle's description from the built deliverables: manifest.ttl
// and one NAME.ttl per plug-in, with the ports lv2_plugin.cpp serves. Run at
// build time, so the description cannot drift from the deliverables.
//
//   quadfx-lv2-ttl BUNDLE_DIR OPERATOR.so...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/core/core.h"
#include "plugins/lv2/lv2_ports.h"
#include "plugins/lv2/lv2_uris.h"
#include "plugins/encoder/encoder.h"
#include "plugins/monitor/monitor.h"

namespace {

using quadfx::plugin::ControlKind;
using quadfx::plugin::ControlDescription;
using quadfx::plugin::PluginDescription;

// Makes a Turtle string literal. A quote or backslash inside would end the literal early or start
// an escape, so each gets a backslash first: a"b becomes "a\"b". Other characters pass through
// unchanged, so the text has to be a single line, as this short form of literal cannot hold a line
// break.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Prints at most six significant digits, which hides the float's rounding: 0.1f comes out as 0.1,
// not 0.100000001.
std::string Number(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    std::string s = text;
    // A whole number gets a decimal point, so that it reads as a decimal in Turtle and not as an
    // integer: 20 becomes 20.0. Text with an exponent, such as 1e+06, is already a valid double
    // and would be broken by a suffix.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// The units: term of a catalogue unit text, or "" for none.
std::string UnitTerm(const std::string &unit) {
    // The comparison is exact. A unit not listed here gives "", and WriteControl then leaves out
    // the unit statement, so a new catalogue unit needs a line here before hosts can show it.
    if (unit == "%") return "units:pc";
    if (unit == "ms") return "units:ms";
    if (unit == "dB") return "units:db";
    // The degree sign as its two UTF-8 bytes, so that the match does not depend on how this source
    // is encoded.
    if (unit == "\xC2\xB0") return "units:degree";
    if (unit == "s") return "units:s";
    return "";
}

// The plug-in class hosts sort by.
std::string ClassOf(const PluginDescription &about) {
    // There is no default label, so a compiler can warn when a new kind is not handled. Such a
    // kind would leave the switch and be described as spatial.
    switch (about.kind) {
        case quadfx::plugin::PluginKind::Reverb: return "lv2:ReverbPlugin";
        case quadfx::plugin::PluginKind::Delay: return "lv2:DelayPlugin";
        case quadfx::plugin::PluginKind::Mixer: return "lv2:MixerPlugin";
        case quadfx::plugin::PluginKind::Spatial: break;
    }
    return "lv2:SpatialPlugin";
}

// One audio port of a port group, with its channel's designation, and the
// separator that the next port follows.
void WriteAudioPort(std::ostream &out, unsigned index, bool input, const char *symbol, const char *name,
                    const std::string &group, const char *designation) {
    // The text ends in a comma, so another port has to follow at once; a full stop after it would
    // be a syntax error. Symbol, name and designation go in without Quoted and must hold no quote
    // or backslash.
    out << "[\n        a " << (input ? "lv2:InputPort" : "lv2:OutputPort") << " , lv2:AudioPort ;\n"
        << "        lv2:index " << index << " ;\n        lv2:symbol \"" << symbol << "\" ;\n"
        << "        lv2:name \"" << name << "\" ;\n        pg:group <" << group << "> ;\n"
        << "        lv2:designation pg:" << designation << " ;\n    ] , ";
}

// Writes one control without a separator before or after it: the caller puts the comma between
// ports. Range and default come from the description as they are, also for a choice, whose range
// therefore has to cover its entry indices.
void WriteControl(std::ostream &out, const ControlDescription &c, unsigned index) {
    out << "    [\n"
        << "        a lv2:InputPort , lv2:ControlPort ;\n"
        << "        lv2:index " << index << " ;\n"
        << "        lv2:symbol " << Quoted(c.symbol) << " ;\n"
        << "        lv2:name " << Quoted(c.label) << " ;\n"
        << "        lv2:default " << Number(c.defaultValue) << " ;\n"
        << "        lv2:minimum " << Number(c.minimum) << " ;\n"
        << "        lv2:maximum " << Number(c.maximum) << " ;\n";
    // A choice is tested before the integer flag, so lv2:integer is stated once even where both
    // apply.
    if (c.kind == ControlKind::Choice) {
        out << "        lv2:portProperty lv2:integer , lv2:enumeration ;\n";
        // The value of a scale point is the entry's position: three entries get 0.0, 1.0 and 2.0.
        // Reordering the entries changes what a saved session's value selects.
        for (size_t e = 0; e < c.entries.size(); ++e)
            out << "        lv2:scalePoint [ rdfs:label " << Quoted(c.entries[e]) << " ; rdf:value "
                << e << ".0 ] ;\n";
    } else if (c.integer) {
        out << "        lv2:portProperty lv2:integer ;\n";
    }
    // A second lv2:portProperty statement adds to the first and does not replace it, so a control
    // can be both integer and logarithmic.
    if (c.logarithmic) out << "        lv2:portProperty pprops:logarithmic ;\n";
    if (c.kind == ControlKind::Span)
        out << "        rdfs:comment \"The length over which the motion runs; it starts again after it.\" ;\n";
    const std::string unit = UnitTerm(c.unit);
    if (!unit.empty()) out << "        units:unit " << unit << " ;\n";
    out << "    ]";
}

// Put at the head of each plug-in's file, since Turtle needs a prefix declared before its use and
// declarations do not carry over from the manifest. A prefix a file does not use does no harm; a
// writer that takes up a new vocabulary needs its line here.
const char *const kPrefixes =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
           "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
           "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
           "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
           "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
           "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
           "@prefix pg: <http://lv2plug.in/ns/ext/port-groups#> .\n"
           "@prefix pprops: <http://lv2plug.in/ns/ext/port-props#> .\n"
           "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix time: <http://lv2plug.in/ns/ext/time#> .\n"
           "@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .\n"
           "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
           "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
           "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n";

// The latency output at index, the last port: the text ends the plug-in.
void WriteLatencyPort(std::ostream &out, unsigned index) {
    // The text stops at the closing bracket with no comma, so whatever port comes next brings its
    // own separator, as the controls, the freewheel port and the steering port do. The value is in
    // frames at the host's rate.
    out << "[\n        a lv2:OutputPort , lv2:ControlPort ;\n        lv2:index " << index << " ;\n"
        << "        lv2:symbol \"latency\" ;\n        lv2:name \"Latency\" ;\n"
        << "        lv2:designation lv2:latency ;\n"
        << "        lv2:portProperty lv2:reportsLatency , lv2:integer ;\n"
        << "        lv2:minimum 0 ;\n        lv2:maximum 1000000 ;\n        units:unit units:frame ;\n"
        << "    ]";
}

// The position probe's sums a frame, as the plug-in writes them.
const char *const kSumSymbols[quadfx::lv2::MeasuredSums] = {"measured_left", "measured_right", "measured_centre",
                                                            "measured_rear", "measured_centre_rear"};
// Entry j here, entry j of kSumSymbols and element j of the probe's SumsPerFrame belong together,
// so all three have to keep one order. If MeasuredSums grows, both tables need new entries: a
// missing one would be a null pointer, from which no string can be made.
const char *const kSumNames[quadfx::lv2::MeasuredSums] = {"Measured left power", "Measured right power",
                                                          "Measured centre power", "Measured rear power",
                                                          "Measured centre-rear product"};

// The window (lv2_ui.cpp): embedded, driven by idle calls, sized and
// touched through the host where it offers that; in the plug-in's process
// it reaches the instance (instance-access, data-access) for its dot.
void WriteUi(std::ostream &out, const std::string &group) {
    // A complete statement of its own, closed by a full stop, so it has to be written before the
    // plug-in's statement opens. The address has to be the one the plug-in's ui:ui and ManifestUi
    // give. Instance and data access are only optional because a host that runs the window in
    // another process cannot offer them; the operator's window then depends on the sum ports.
    out << "<" << group << "ui>\n    a ui:X11UI ;\n    ui:binary <quadfx_lv2_ui.so> ;\n"
        << "    lv2:requiredFeature ui:idleInterface ;\n"
        << "    lv2:optionalFeature ui:parent , ui:resize , ui:touch , opts:options , urid:map ,\n"
        << "        <http://lv2plug.in/ns/ext/instance-access> , <http://lv2plug.in/ns/ext/data-access> ;\n"
        << "    lv2:extensionData ui:idleInterface , ui:resize .\n\n";
}

// An output for the window alone, after a port: no user's control, and
// one a host may leave unconnected.
void WriteWindowPort(std::ostream &out, unsigned index, const std::string &symbol, const std::string &name,
                     const std::string &comment) {
    // The comma comes first and none follows, so these ports can be chained after any port that
    // ends without a separator, and the last one can be followed by the full stop. Because
    // connection is optional, the plug-in has to test the pointer before it writes, as
    // WriteWindowPorts does.
    out << " ,\n    [\n        a lv2:OutputPort , lv2:ControlPort ;\n"
        << "        lv2:index " << index << " ;\n"
        << "        lv2:symbol " << Quoted(symbol) << " ;\n        lv2:name " << Quoted(name) << " ;\n"
        << "        lv2:portProperty lv2:connectionOptional , pprops:notOnGUI ;\n"
        << "        rdfs:comment " << Quoted(comment) << " ;\n"
        << "    ]";
}

// Level outputs for a window's meters, one per channel symbol.
void WriteLevelPorts(std::ostream &out, unsigned first, const std::vector<std::string> &symbols) {
    // Takes as many consecutive indices as there are symbols, starting at first. The prefix keeps
    // the symbol distinct from the audio port's own: out_l gives level_out_l.
    for (unsigned c = 0; c < symbols.size(); ++c)
        WriteWindowPort(out, first + c, "level_" + symbols[c], "Level of " + symbols[c],
                        "For the window's meter: the channel's smoothed level, dBFS.");
}

// Shared by the operators and the encoders. It fills MeasuredSums consecutive indices, so the next
// free one is first + MeasuredSums.
void WriteSumPorts(std::ostream &out, unsigned first) {
    for (unsigned j = 0; j < quadfx::lv2::MeasuredSums; ++j)
        WriteWindowPort(out, first + j, kSumSymbols[j], kSumNames[j],
                        "For the window's measured dot: a sum of the output's decoded signature, a frame.");
}

// The groups and the window are separate statements, each closed by a full stop; the plug-in is
// then one long statement up to the last line. The indices have to match what ConnectPort accepts.
// With three controls these are 6 to 8, the freewheel port is 9, the sums are 10 to 14 and the
// playhead is 15.
std::string PluginTtl(const PluginDescription &about) {
    const std::string uri = "<" + std::string(QUADFX_LV2_URI_PREFIX) + about.name + ">";
    // Without angle brackets and ending in #, so that each use can add its own suffix: in, out or
    // ui.
    const std::string group = std::string(QUADFX_LV2_URI_PREFIX) + about.name + "#";
    std::ostringstream out;
    out << kPrefixes;
    out << "<" << group << "in>\n    a pg:InputGroup , pg:StereoGroup ;\n    lv2:symbol \"in\" ;\n"
        << "    rdfs:label \"Input\" .\n\n";
    out << "<" << group << "out>\n    a pg:OutputGroup , pg:StereoGroup ;\n    lv2:symbol \"out\" ;\n"
        << "    rdfs:label \"Output\" .\n\n";
    WriteUi(out, group);
    out << uri << "\n    a lv2:Plugin , " << ClassOf(about) << " ;\n"
        << "    doap:name " << Quoted("quadfx " + about.name) << " ;\n"
        << "    rdfs:comment " << Quoted(about.purpose) << " ;\n"
        << "    lv2:project <" << QUADFX_LV2_URI_PREFIX << "project> ;\n"
        << "    lv2:minorVersion 0 ;\n    lv2:microVersion 0 ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable , urid:map , work:schedule , log:log , "
           "opts:options , bufsz:boundedBlockLength ;\n"
        << "    lv2:extensionData work:interface ;\n"
        << "    ui:ui <" << group << "ui> ;\n"
        << "    pg:mainInput <" << group << "in> ;\n"
        << "    pg:mainOutput <" << group << "out> ;\n"
        << "    lv2:port ";
    // Indices 0 to 5 are written as numbers down to the latency port, not taken from lv2_ports.h.
    // A change to the constants there has to be made here as well.
    WriteAudioPort(out, 0, true, "in_l", "Left in", group + "in", "left");
    WriteAudioPort(out, 1, true, "in_r", "Right in", group + "in", "right");
    WriteAudioPort(out, 2, false, "out_l", "Left out", group + "out", "left");
    WriteAudioPort(out, 3, false, "out_r", "Right out", group + "out", "right");
    // The control designation marks this as the port to which a host sends its transport position.
    // It may stay unconnected: Run tests the pointer and then processes the block in one piece,
    // without transport news.
    out << "[\n"
        << "        a lv2:InputPort , atom:AtomPort ;\n        atom:bufferType atom:Sequence ;\n"
        << "        atom:supports time:Position ;\n        lv2:designation lv2:control ;\n"
        << "        lv2:portProperty lv2:connectionOptional ;\n"
        << "        lv2:index 4 ;\n        lv2:symbol \"control\" ;\n        lv2:name \"Control\" ;\n"
        << "    ] , ";
    WriteLatencyPort(out, 5);
    // The order of the controls is the order of the ports: ConnectPort turns a port back into a
    // setting by subtracting PortFirstSetting, and the plug-in takes its settings from the same
    // DescribePlugin.
    unsigned index = quadfx::lv2::PortFirstSetting;
    for (const ControlDescription &c : about.controls) {
        // The comma goes before each control, because the latency port ended without one. With no
        // controls at all the text stays valid, as the freewheel port brings its own comma too.
        out << " ,\n";
        WriteControl(out, c, index++);
    }
    // After the controls, so that their indices stay those of earlier
    // versions; none of them is a user's control.
    out << " ,\n    [\n        a lv2:InputPort , lv2:ControlPort ;\n"
        << "        lv2:index " << quadfx::lv2::FreewheelPort(about.controls.size()) << " ;\n"
        << "        lv2:symbol \"freewheel\" ;\n        lv2:name \"Freewheel\" ;\n"
        << "        lv2:designation lv2:freeWheeling ;\n"
        << "        lv2:portProperty lv2:toggled , lv2:connectionOptional , pprops:notOnGUI ;\n"
        << "        lv2:default 0 ;\n        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n"
        << "    ]";
    // The start is computed from the number of controls, so the sums move along when an operator
    // gains one. The playhead has to come after them, as PlayheadPort counts past all
    // MeasuredSums.
    WriteSumPorts(out, quadfx::lv2::FirstSumPort(about.controls.size()));
    WriteWindowPort(out, quadfx::lv2::PlayheadPort(about.controls.size()), "playhead", "Playhead",
                    "For the window's playhead: seconds into the span the output has reached, -1 without one.");
    // Ends the plug-in's statement, which has been open since its type line; no port can be added
    // after this.
    out << " .\n";
    return out.str();
}

// The decoder or the headphone monitor: stereo in, its feeds out, latency.
std::string MonitorTtl(const quadfx::plugin::MonitorDescription &about) {
    const std::string uri = "<" + std::string(QUADFX_LV2_URI_PREFIX) + about.name + ">";
    const std::string group = std::string(QUADFX_LV2_URI_PREFIX) + about.name + "#";
    // This one test selects everything that differs between the two: four outputs mean the
    // decoder, any other number the headphone form with its SOFA parameter, worker and control
    // port. With four outputs the latency is port 6, Steering 7, the levels 8 to 11 and the
    // direction 12 to 14. With two outputs they are 4, 5, 7 to 8 and 9 to 11, with the control
    // port at 6.
    const bool four = about.outputs == 4;
    std::ostringstream out;
    out << kPrefixes;
    WriteUi(out, group);
    out << "<" << group << "in>\n    a pg:InputGroup , pg:StereoGroup ;\n    lv2:symbol \"in\" ;\n"
        << "    rdfs:label \"Encoded input\" .\n\n";
    out << "<" << group << "out>\n    a pg:OutputGroup , " << (four ? "pg:FourPointZeroGroup" : "pg:StereoGroup")
        << " ;\n    lv2:symbol \"out\" ;\n    rdfs:label \"" << (four ? "Decoded feeds" : "Headphones")
        << "\" .\n\n";
    // The headphone monitor's SOFA file: a path parameter set by patch:Set.
    if (!four)
        out << "<" << group << "sofa>\n    a lv2:Parameter ;\n    rdfs:label \"SOFA file\" ;\n"
            << "    rdfs:range atom:Path .\n\n";
    out << uri << "\n    a lv2:Plugin , lv2:UtilityPlugin ;\n"
        << "    doap:name " << Quoted(about.title) << " ;\n"
        << "    rdfs:comment " << Quoted(about.purpose) << " ;\n"
        << "    lv2:project <" << QUADFX_LV2_URI_PREFIX << "project> ;\n"
        << "    lv2:minorVersion 0 ;\n    lv2:microVersion 0 ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable , urid:map , log:log" << (four ? "" : " , work:schedule")
        << " ;\n";
    // The address has to be the same as that of the parameter declared above, since this is how a
    // host learns that the file can be set. The worker interface is announced under the same
    // condition as the optional work:schedule feature.
    if (!four)
        out << "    lv2:extensionData work:interface ;\n    patch:writable <" << group << "sofa> ;\n";
    out << "    ui:ui <" << group << "ui> ;\n"
        << "    pg:mainInput <" << group << "in> ;\n"
        << "    pg:mainOutput <" << group << "out> ;\n"
        << "    lv2:port ";
    WriteAudioPort(out, 0, true, "in_l", "Left in", group + "in", "left");
    WriteAudioPort(out, 1, true, "in_r", "Right in", group + "in", "right");
    for (unsigned c = 0; c < about.outputs; ++c)
        WriteAudioPort(out, 2 + c, false, about.outputSymbols[c], about.outputNames[c], group + "out",
                       about.outputDesignations[c]);
    // The audio outputs took 2 to 1 + outputs, so this is the next index, and it closes the list
    // that WriteAudioPort left open with a comma.
    WriteLatencyPort(out, 2 + about.outputs);
    // The default is asked of Monitor for this kind, so the value a host sets at first is the one
    // the monitor itself starts from.
    const bool active = quadfx::plugin::Monitor::DefaultSteering(about.kind) == quadfx::Steering::Active;
    out << " , [\n        a lv2:InputPort , lv2:ControlPort ;\n        lv2:index " << 3 + about.outputs << " ;\n"
        << "        lv2:symbol \"steering\" ;\n        lv2:name \"Steering\" ;\n"
        << "        lv2:portProperty lv2:integer , lv2:enumeration ;\n"
        << "        lv2:default " << (active ? 1 : 0) << " ;\n        lv2:minimum 0 ;\n        lv2:maximum 1 ;\n"
        << "        lv2:scalePoint [ rdfs:label \"Passive\" ; rdf:value 0 ] , [ rdfs:label \"Active\" ; rdf:value 1 ] ;\n"
        << "    ]";
    // Only the headphone form has this port, so its window ports lie one index further on. The
    // same condition is passed to MonitorFirstLevelPort below; if the two differed, an index would
    // be used twice or left out.
    if (!four)
        out << " , [\n        a lv2:InputPort , atom:AtomPort ;\n        lv2:index " << 4 + about.outputs << " ;\n"
            << "        lv2:symbol \"control\" ;\n        lv2:name \"Control\" ;\n"
            << "        atom:bufferType atom:Sequence ;\n        atom:supports patch:Message ;\n"
            << "        lv2:designation lv2:control ;\n        lv2:portProperty lv2:connectionOptional ;\n    ]";
    const unsigned levels = quadfx::lv2::MonitorFirstLevelPort(about.outputs, !four);
    // Copies just the first about.outputs symbols, which become one level port each.
    WriteLevelPorts(out, levels, std::vector<std::string>(about.outputSymbols, about.outputSymbols + about.outputs));
    // The order x, y, shown is the port order that lv2_ports.h sets down. A larger DirectionPorts
    // needs more rows here, or the loop would read null pointers.
    const char *const direction[quadfx::lv2::DirectionPorts][2] = {
        {"direction_x", "Steering direction, left to right"},
        {"direction_y", "Steering direction, front to rear"},
        {"direction_shown", "Steering direction shown"}};
    for (unsigned k = 0; k < quadfx::lv2::DirectionPorts; ++k)
        WriteWindowPort(out, levels + about.outputs + k, direction[k][0], direction[k][1],
                        "For the window: the point of the square's edge the active steering follows (x, y from 0 "
                        "to 1), and 1 while something dominates there.");
    out << " .\n";
    return out.str();
}

// A matrix encoder: its surround bus in, the encoded pair out, two controls.
std::string EncoderTtl(const quadfx::plugin::EncoderDescription &about) {
    // An encoder has no latency or control atom port. With four inputs, Lt and Rt are 4 and 5, the
    // controls 6 and 7, the levels 8 to 13 and the sums 14 to 18. With six inputs the same groups
    // begin at 6, 8, 10 and 18.
    const std::string uri = "<" + std::string(QUADFX_LV2_URI_PREFIX) + about.name + ">";
    const std::string group = std::string(QUADFX_LV2_URI_PREFIX) + about.name + "#";
    // Any number of inputs other than four is described as a 5.1 mix.
    const bool four = about.inputs == 4;
    std::ostringstream out;
    out << kPrefixes;
    WriteUi(out, group);
    out << "<" << group << "in>\n    a pg:InputGroup , " << (four ? "pg:FourPointZeroGroup" : "pg:FivePointOneGroup")
        << " ;\n    lv2:symbol \"in\" ;\n    rdfs:label \"" << (four ? "4.0 mix" : "5.1 mix") << "\" .\n\n";
    out << "<" << group << "out>\n    a pg:OutputGroup , pg:StereoGroup ;\n    lv2:symbol \"out\" ;\n"
        << "    rdfs:label \"Encoded output\" .\n\n";
    out << uri << "\n    a lv2:Plugin , lv2:SpatialPlugin ;\n"
        << "    doap:name " << Quoted(about.title) << " ;\n"
        << "    rdfs:comment " << Quoted(about.purpose) << " ;\n"
        << "    lv2:project <" << QUADFX_LV2_URI_PREFIX << "project> ;\n"
        << "    lv2:minorVersion 0 ;\n    lv2:microVersion 0 ;\n"
        << "    lv2:optionalFeature lv2:hardRTCapable ;\n"
        << "    ui:ui <" << group << "ui> ;\n"
        << "    pg:mainInput <" << group << "in> ;\n"
        << "    pg:mainOutput <" << group << "out> ;\n"
        << "    lv2:port ";
    for (unsigned c = 0; c < about.inputs; ++c)
        WriteAudioPort(out, c, true, about.inputSymbols[c], about.inputNames[c], group + "in",
                       about.inputDesignations[c]);
    // Both output ports end in a comma, and that of the second leads into the first control.
    WriteAudioPort(out, about.inputs, false, "out_l", "Left out (Lt)", group + "out", "left");
    WriteAudioPort(out, about.inputs + 1, false, "out_r", "Right out (Rt)", group + "out", "right");
    // There has to be at least one control, since the text so far ends in a comma and the level
    // ports begin with one. There can be no more than two: EncoderFirstLevelPort puts the first
    // level at inputs + 4, so a third control would take the same index.
    const auto &controls = quadfx::plugin::AboutOf(about.kind).controls;
    for (unsigned k = 0; k < controls.size(); ++k) {
        // The first control follows the comma of the Rt port, so only later ones need a separator.
        if (k) out << " ,\n";
        WriteControl(out, controls[k], about.inputs + 2 + k);
    }
    // The inputs come first, then the encoded pair, which is the order in which the level ports
    // are numbered.
    std::vector<std::string> channels(about.inputSymbols, about.inputSymbols + about.inputs);
    channels.insert(channels.end(), {"out_l", "out_r"});
    const unsigned levels = quadfx::lv2::EncoderFirstLevelPort(about.inputs);
    WriteLevelPorts(out, levels, channels);
    // Skips the level ports: one for each input and two for the encoded pair.
    WriteSumPorts(out, levels + about.inputs + 2);
    out << " .\n";
    return out.str();
}

// A plug-in's window in the manifest.
void ManifestUi(std::ostream &manifest, const std::string &name) {
    // A host reads the manifest first and follows rdfs:seeAlso for the rest. The address has to
    // match the one WriteUi gives in the plug-in's own file, or the two would describe different
    // windows. The file name is relative, so the bundle can be moved.
    manifest << "<" << QUADFX_LV2_URI_PREFIX << name << "#ui>\n    a ui:X11UI ;\n"
             << "    ui:binary <quadfx_lv2_ui.so> ;\n"
             << "    rdfs:seeAlso <" << name << ".ttl> .\n\n";
}

// Replaces an existing file but creates no directory: in a missing one the stream fails to open,
// the output has no effect and the result is false. Binary mode keeps the line ends as they were
// built.
bool Write(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    return static_cast<bool>(file);
}

}  // namespace

// Returns 2 for wrong usage, 1 for a failure and 0 when everything is written. The manifest is
// gathered in memory while the plug-in files are written one by one, so a failure on the way
// leaves the files already written but no new manifest.
int main(int argc, char **argv) {
    if (argc < 3) {
        std::cerr << "usage: quadfx-lv2-ttl BUNDLE_DIR OPERATOR.so...\n";
        return 2;
    }
    const std::string bundle = argv[1];
    std::ostringstream manifest;
    // The project entry is what each plug-in's lv2:project refers to. The manifest declares its
    // own short list of prefixes, so a term from another vocabulary needs a line here.
    manifest << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
                "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                "@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .\n\n"
             << "<" << QUADFX_LV2_URI_PREFIX << "project>\n    a doap:Project ;\n"
             << "    doap:name \"quadfx\" ;\n"
             << "    rdfs:comment \"4-2-4 matrix panners, reverb, delays and mixers\" .\n\n";
    try {
        for (int i = 2; i < argc; ++i) {
            // The operator is loaded as built and described by the same function that Instantiate
            // uses, so control count, order and ranges agree with the running plug-in. It stays
            // loaded until the end of this round, after its file is written.
            const auto op = quadfx::LoadOperator(argv[i], "");
            const PluginDescription about = quadfx::plugin::DescribePlugin(*op);
            for (const ControlDescription &c : about.controls)
{
                // Symbols have to be unique within an LV2 plug-in. A control that takes one of
                // these names ends the run before anything is written for its operator.
                for (const char *fixed : {"in_l", "in_r", "out_l", "out_r", "control", "latency", "freewheel"})
                    if (c.symbol == fixed) throw std::runtime_error(about.name + ": a control named " + fixed);
                for (const char *fixed : kSumSymbols)
                    if (c.symbol == fixed) throw std::runtime_error(about.name + ": a control named " + fixed);
            }
            // The address is the prefix and the operator's name. It has to equal an address in the
            // library's descriptor list, built from kOperatorNames, or a host would find the
            // description but no plug-in behind it.
            manifest << "<" << QUADFX_LV2_URI_PREFIX << about.name << ">\n    a lv2:Plugin ;\n"
                     << "    lv2:binary <quadfx_lv2.so> ;\n"
                     << "    rdfs:seeAlso <" << about.name << ".ttl> .\n\n";
            ManifestUi(manifest, about.name);
            if (!Write(bundle + "/" + about.name + ".ttl", PluginTtl(about)))
                throw std::runtime_error("cannot write " + bundle + "/" + about.name + ".ttl");
        }
        // The cast relies on the kinds being numbered from 0 without gaps. Monitors and encoders
        // come from built-in tables, so they are described whichever operators were passed in.
        for (unsigned k = 0; k < quadfx::plugin::MonitorKinds; ++k) {
            const auto &about = quadfx::plugin::DescriptionOf(static_cast<quadfx::plugin::MonitorKind>(k));
            manifest << "<" << QUADFX_LV2_URI_PREFIX << about.name << ">\n    a lv2:Plugin ;\n"
                     << "    lv2:binary <quadfx_lv2.so> ;\n"
                     << "    rdfs:seeAlso <" << about.name << ".ttl> .\n\n";
            ManifestUi(manifest, about.name);
            if (!Write(bundle + "/" + about.name + ".ttl", MonitorTtl(about)))
                throw std::runtime_error(std::string("cannot write ") + bundle + "/" + about.name + ".ttl");
        }
        for (unsigned k = 0; k < quadfx::plugin::EncoderKinds; ++k) {
            const auto &about = quadfx::plugin::DescriptionOf(static_cast<quadfx::plugin::EncoderKind>(k));
            manifest << "<" << QUADFX_LV2_URI_PREFIX << about.name << ">\n    a lv2:Plugin ;\n"
                     << "    lv2:binary <quadfx_lv2.so> ;\n"
                     << "    rdfs:seeAlso <" << about.name << ".ttl> .\n\n";
            ManifestUi(manifest, about.name);
            // A write that fails ends the run through the handler below, before the manifest can
            // point to a file that is not there.
            if (!Write(bundle + "/" + about.name + ".ttl", EncoderTtl(about)))
                throw std::runtime_error(std::string("cannot write ") + bundle + "/" + about.name + ".ttl");
        }
    } catch (const std::exception &e) {
        std::cerr << "quadfx-lv2-ttl: " << e.what() << "\n";
        return 1;
    }
    // Written last, so it appears only once each description it refers to has been written.
    if (!Write(bundle + "/manifest.ttl", manifest.str())) {
        std::cerr << "quadfx-lv2-ttl: cannot write " << bundle << "/manifest.ttl\n";
        return 1;
    }
    return 0;
}
