// A stereo gain as a VST3 plug-in, built on DPF, for the Ardour render test.
#pragma once
#define DISTRHO_PLUGIN_BRAND "quadfx tests"
#define DISTRHO_PLUGIN_NAME "QuadfxTestGain"
#define DISTRHO_PLUGIN_URI "urn:quadfx:tests:gain"
#define DISTRHO_PLUGIN_CLAP_ID "quadfx.tests.gain"
#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_NUM_INPUTS 2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
