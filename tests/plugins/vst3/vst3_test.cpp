// The VST3 bundle in-process, as a host's edit controller sees it: the
// factory's classes, every parameter's info, and every control's value
// texts through get_parameter_string_for_value and
// get_parameter_value_for_string (UTF-16 both ways), the round trip
// value -> text -> value included. Ardour renders two of them in
// tests/hosts/ardour.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <string>

#include "plugins/core/core.h"
#include "plugins/encoder/encoder.h"
#include "plugins/monitor/monitor.h"
#include "tests/plugins/vst3/vst3_host.h"
#include "tests/support/deliverables.h"

namespace {

using quadfx::plugin::ControlKind;

// Only DescriptionOf uses this path: it cuts it at the last slash to reach the operators folder
// beside the module.
const std::string Module = QUADFX_VST3_BUNDLE "/Contents/" QUADFX_ARCH "-linux/quadfx.so";
using qtest::vst3::Factory;

// Widens a UTF-8 label for comparison with the controller's texts. It covers ASCII and U+0080 to
// U+00BF, whose UTF-8 is 0xC2 followed by the code point's own value: the degree sign, bytes C2
// B0, becomes the single unit 00B0. Any other byte becomes a unit by itself, so a label with
// characters beyond that range needs a further case here.
std::u16string Utf16(const std::string &s) {
    std::u16string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The bound keeps a 0xC2 at the very end from reading past the string; it is then widened
        // like any other byte.
        if (c == 0xC2 && i + 1 < s.size()) out.push_back(static_cast<unsigned char>(s[++i]));
        else out.push_back(c);
    }
    return out;
}

// Reads up to the first zero unit, so the array must be terminated. The units are cast from signed
// to char16_t to make the result comparable with Utf16's.
std::u16string Text(const int16_t *t) {
    std::u16string out;
    for (; *t; ++t) out.push_back(static_cast<char16_t>(*t));
    return out;
}

// One class's edit controller, the component itself.
struct Instance {
    // Owned, as is the controller; null when the class could not be created.
    v3_component **component = nullptr;
    v3_edit_controller **controller = nullptr;
    // A failure leaves the controller null instead of throwing, so a test asserts on the
    // controller before it uses the instance.
    explicit Instance(const v3_tuid classId) {
        v3_plugin_factory **f = Factory();
        void *obj = nullptr;
        if (v3_cpp_obj(f)->create_instance(f, classId, v3_component_iid, &obj) != V3_OK) return;
        component = static_cast<v3_component **>(obj);
        // The query takes a reference of its own even when both interfaces belong to one object,
        // which is why the destructor releases twice.
        v3_cpp_obj_query_interface(component, v3_edit_controller_iid, &controller);
    }
    ~Instance() {
        if (controller) v3_cpp_obj_unref(controller);
        if (component) v3_cpp_obj_unref(component);
    }
};

// Finds what the core says of a class, by the class's name. Encoders are matched by title first;
// any other name is taken as a library in the operators folder. One that cannot be opened gives an
// empty description, which then fails the parameter count of any class with controls.
quadfx::plugin::PluginDescription DescriptionOf(const std::string &name) {
    for (unsigned k = 0; k < quadfx::plugin::EncoderKinds; ++k) {
        const auto &encoder = quadfx::plugin::AboutOf(static_cast<quadfx::plugin::EncoderKind>(k));
        if (quadfx::plugin::DescriptionOf(static_cast<quadfx::plugin::EncoderKind>(k)).title == name) return encoder;
    }
    std::string why;
    const std::string dir = Module.substr(0, Module.rfind('/'));
    const auto *op = quadfx::plugin::SharedOperator(dir + "/operators/" + name + ".so", &why);
    return op ? quadfx::plugin::DescribePlugin(*op) : quadfx::plugin::PluginDescription{};
}

TEST(Vst3Bundle, EveryClassShowsItsControlsAndReadsBackItsTexts) {
    v3_plugin_factory **f = Factory();
    ASSERT_NE(f, nullptr);
    // The operators, then the decoder and the headphone monitor, then the
    // encoders, whose controls are checked with the operators'.
    const auto operators = static_cast<int32_t>(qtest::DeliverableNames().size());
    // Monitors and encoders are found by their offset from the operators, so this count guards the
    // indices below: 18 operators make 22 classes, with the decoder at 18 and the encoders at 20
    // and 21.
    ASSERT_EQ(v3_cpp_obj(f)->num_classes(f), operators + 4);
    // Hosts file them by kind (the subcategories), the monitors as analysers.
    v3_plugin_factory_2 **f2 = nullptr;
    ASSERT_EQ(v3_cpp_obj_query_interface(f, v3_plugin_factory_2_iid, &f2), V3_OK);
    // EXPECT and not ASSERT, since a fatal assertion returns void and this lambda returns a
    // string. After a failed call the zeroed info gives an empty string, which matches no kind.
    auto subCategories = [&](int32_t index) {
        v3_class_info_2 info2{};
        EXPECT_EQ(v3_cpp_obj(f2)->get_class_info_2(f2, index, &info2), V3_OK);
        return std::string(info2.sub_categories);
    };
    // Paired by position with afterKinds: entry k belongs to class operators + k.
    const char *const after[] = {"quadfx decoder", "quadfx headphones", "quadfx encoder 4.0", "quadfx encoder 5.1"};
    const char *const afterKinds[] = {"Fx|Analyzer|Surround", "Fx|Analyzer|Stereo", "Fx|Spatial|Surround",
                                      "Fx|Spatial|Surround"};
    for (int32_t k = 0; k < 4; ++k) {
        v3_class_info info{};
        ASSERT_EQ(v3_cpp_obj(f)->get_class_info(f, operators + k, &info), V3_OK);
        EXPECT_STREQ(info.name, after[k]);
        EXPECT_EQ(subCategories(operators + k), afterKinds[k]);
    }
    std::vector<int32_t> withControls;
    for (int32_t k = 0; k < operators; ++k) withControls.push_back(k);
    // Offsets 0 and 1, the two monitors, are left out: DescriptionOf has no description for them.
    withControls.push_back(operators + 2);
    withControls.push_back(operators + 3);
    for (int32_t k : withControls) {
        v3_class_info info{};
        ASSERT_EQ(v3_cpp_obj(f)->get_class_info(f, k, &info), V3_OK);
        EXPECT_STREQ(info.category, "Audio Module Class");
        const auto about = DescriptionOf(info.name);
        SCOPED_TRACE(info.name);
        const std::string name = info.name;
        // rfind from position 0 is a prefix test, so both encoders match whatever layout ends
        // their name.
        const char *kind = name.rfind("quadfx encoder", 0) == 0                 ? "Fx|Spatial|Surround"
                           : name == "quadverb"                               ? "Fx|Reverb|Stereo"
                           : name == "quadechomid" || name == "quadechotwin" ? "Fx|Delay|Stereo"
                           : name == "quadrebalance" || name == "quadspread" ? "Fx|Tools|Stereo"
                                                                             : "Fx|Spatial|Stereo";
        EXPECT_EQ(subCategories(k), kind);
        Instance plugin(info.class_id);
        ASSERT_NE(plugin.controller, nullptr);
        auto *c = v3_cpp_obj(plugin.controller);
        // Fatal, because the loop below takes one parameter index for each described control.
        ASSERT_EQ(c->get_parameter_count(plugin.controller), static_cast<int32_t>(about.controls.size()));
        for (size_t i = 0; i < about.controls.size(); ++i) {
            const auto &control = about.controls[i];
            v3_param_info p{};
            ASSERT_EQ(c->get_parameter_info(plugin.controller, static_cast<int32_t>(i), &p), V3_OK);
            EXPECT_EQ(Text(p.title), Utf16(control.label));
            EXPECT_EQ(Text(p.units), control.kind == ControlKind::Choice ? u"" : Utf16(control.unit));
            // Steps are counted, not values: an integer control from 0 to 359 has 359 steps
            // between its 360 values. Zero marks a continuous parameter.
            EXPECT_EQ(p.step_count, control.integer ? static_cast<int32_t>(control.maximum - control.minimum) : 0);
            // Choices are lists, two-entry ones too (not toggles).
            EXPECT_EQ((p.flags & V3_PARAM_IS_LIST) != 0, control.kind == ControlKind::Choice);
            // An exact comparison: the mapping through 0..1 may leave no rounding error on the
            // default.
            EXPECT_EQ(c->normalised_parameter_to_plain(plugin.controller, p.param_id, p.default_normalised_value),
                      static_cast<double>(control.defaultValue));
            // The default may equal an end of the range, as with a choice that starts at entry 0;
            // the value is then just checked twice.
            for (double plain : {static_cast<double>(control.minimum), static_cast<double>(control.defaultValue),
                                 static_cast<double>(control.maximum)}) {
                const double normalised = c->plain_parameter_to_normalised(plugin.controller, p.param_id, plain);
                v3_str_128 text{};
                ASSERT_EQ(c->get_parameter_string_for_value(plugin.controller, p.param_id, normalised, text), V3_OK);
                if (control.kind == ControlKind::Choice) {
                    // A choice's plain value is the index of its entry. For the other kinds the
                    // wording is left open, and only the round trip is checked.
                    EXPECT_EQ(Text(text), Utf16(control.entries[static_cast<size_t>(plain)]));
                }
                double back = -1;
                ASSERT_EQ(c->get_parameter_value_for_string(plugin.controller, p.param_id, text, &back), V3_OK);
                // Compared as plain values, since the text shows the plain value and not the
                // normalised one.
                EXPECT_EQ(c->normalised_parameter_to_plain(plugin.controller, p.param_id, back), plain);
            }
        }
    }
}

// Typed UTF-16: a unit of the quantity read through the value notation, the
// degree sign included; nonsense refused.
TEST(Vst3Bundle, TypedTextsGoThroughTheValueNotation) {
    struct Case {
        const char *plugin;
        int32_t param;
        std::u16string text;
        double plain;  // NaN: refused
    };
    // The first row reads seconds into a control kept in milliseconds: 0.2 s gives 200. Choice
    // entries match in any letter case, and "tiled ROOM" is the fifth room, index 4. The level of
    // -60 dB is well formed but lies below the control's minimum of -40, so it must be refused and
    // not clamped.
    const Case cases[] = {
        {"quadechotwin", 2, u"0.2 s", 200}, {"quadbearing", 1, u"45 \u00B0", 45}, {"quadbearing", 1, u"north", NAN},
        {"quadverb", 0, u"tiled ROOM", 4},  {"quadrebalance", 0, u"-60 dB", NAN},
    };
    v3_plugin_factory **f = Factory();
    ASSERT_NE(f, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.plugin);
        v3_class_info info{};
        int32_t found = -1;
        // The break leaves info holding the class that matched; without a match it holds the last
        // one read, so found is asserted before info is used.
        for (int32_t i = 0; i < v3_cpp_obj(f)->num_classes(f); ++i)
            if (v3_cpp_obj(f)->get_class_info(f, i, &info) == V3_OK && std::string(info.name) == k.plugin) {
                found = i;
                break;
            }
        ASSERT_GE(found, 0);
        Instance plugin(info.class_id);
        ASSERT_NE(plugin.controller, nullptr);
        auto *c = v3_cpp_obj(plugin.controller);
        std::vector<int16_t> text(k.text.begin(), k.text.end());
        // The range copy leaves out the string's terminator, which the controller needs to find
        // the end of the text.
        text.push_back(0);
        double normalised = -1;
        const v3_result r = c->get_parameter_value_for_string(plugin.controller, k.param, text.data(), &normalised);
        // NaN equals nothing, itself included, so the refused cases need isnan.
        if (std::isnan(k.plain)) {
            EXPECT_NE(r, V3_OK);
        } else {
            ASSERT_EQ(r, V3_OK);
            EXPECT_EQ(c->normalised_parameter_to_plain(plugin.controller, k.param, normalised), k.plain);
        }
    }
}

}  // namespace

// The headphone monitor as a VST3 class: the monitor's own ears, with its
// latency reported.
TEST(Vst3Monitor, HeadphonesGiveTheMonitorsEars) {
    // Runs one signal through the plug-in and through a monitor made directly with the same rate
    // and largest block, then compares the two outputs.
    qtest::vst3::Plugin plugin("quadfx headphones");
    ASSERT_TRUE(plugin.Ok());
    ASSERT_TRUE(plugin.Activate(48000, 4096));
    std::string why;
    const auto monitor = quadfx::plugin::Monitor::Create(quadfx::plugin::MonitorKind::Headphones, 48000, 4096, "", &why);
    ASSERT_TRUE(monitor) << why;
    EXPECT_EQ(v3_cpp_obj(plugin.processor)->get_latency_samples(plugin.processor), monitor->Latency());
    constexpr size_t frames = 20000;
    std::vector<float> left(frames), right(frames), outLeft(frames), outRight(frames), wantLeft(frames),
        wantRight(frames);
    for (size_t i = 0; i < frames; ++i) {
        // The channels differ in level and frequency, so a swapped or doubled channel cannot pass.
        left[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)));
        right[i] = static_cast<float>(0.2 * std::sin(0.023 * static_cast<double>(i)));
    }
    // Uneven sizes up to the activated maximum. Nine blocks take 15399 frames, then come 1000 and
    // 37, and the last block is cut to the 3564 frames that remain.
    const int32_t blocks[] = {1000, 37, 4096};
    for (size_t at = 0, k = 0; at < frames; ++k) {
        const auto n = static_cast<int32_t>(std::min<size_t>(blocks[k % 3], frames - at));
        ASSERT_TRUE(plugin.Process(left.data() + at, right.data() + at, outLeft.data() + at, outRight.data() + at, n));
        at += static_cast<size_t>(n);
    }
    // The reference runs in blocks of 4096, the last one 3616 frames, so the exact comparison also
    // demands that block boundaries leave no trace in the output.
    for (size_t at = 0; at < frames; at += 4096) {
        float *ears[2] = {wantLeft.data() + at, wantRight.data() + at};
        monitor->Process(left.data() + at, right.data() + at, ears, static_cast<uint32_t>(std::min<size_t>(4096, frames - at)),
                         quadfx::Steering::Active);
    }
    EXPECT_EQ(outLeft, wantLeft);
    EXPECT_EQ(outRight, wantRight);
}
