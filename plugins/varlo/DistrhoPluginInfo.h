// What the framework builds around the plug-in class: the same instrument in every
// format, with its window (ui.cpp).
#ifndef PLUGINS_VARLO_DISTRHO_PLUGIN_INFO_H
#define PLUGINS_VARLO_DISTRHO_PLUGIN_INFO_H

#define DISTRHO_PLUGIN_BRAND "varlo"
#define DISTRHO_PLUGIN_NAME "varlo bowed string"
// The LV2 plug-in's URI: an LV2 built from this layer must keep it, or saved sessions lose
// the instrument. The CLAP id and the VST3 class (from getUniqueId) never change either.
#define DISTRHO_PLUGIN_URI "urn:varlo:string"
#define DISTRHO_PLUGIN_CLAP_ID "varlo.bowed-string"

#define DISTRHO_PLUGIN_HAS_UI 1
// The window reads the picture of the strings from the plug-in instance itself (watch.h):
// every format built here runs the two in one process. It also keeps the framework's VST3
// side to one component that is its own controller, as before the window.
#define DISTRHO_PLUGIN_WANT_DIRECT_ACCESS 1
#define DISTRHO_UI_USE_NANOVG 1
#define DISTRHO_UI_USER_RESIZABLE 1
// As layout.h's kDefaultWidth and kDefaultHeight: a host asks before the window exists.
#define DISTRHO_UI_DEFAULT_WIDTH 960
#define DISTRHO_UI_DEFAULT_HEIGHT 640
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 1
#define DISTRHO_PLUGIN_NUM_INPUTS 0
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 1
#define DISTRHO_PLUGIN_WANT_MIDI_OUTPUT 0
#define DISTRHO_PLUGIN_WANT_PROGRAMS 1
// Every control is a parameter, so the parameters (and the program) are the whole state,
// and the plug-in has no state keys of its own. Set all the same: the framework's CLAP side
// offers the state extension, which saves the parameters, only when this is on.
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_FULL_STATE 0
#define DISTRHO_PLUGIN_WANT_TIMEPOS 0

#define DISTRHO_PLUGIN_LV2_CATEGORY "lv2:InstrumentPlugin"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Instrument|Synth"
#define DISTRHO_PLUGIN_CLAP_FEATURES "instrument", "synthesizer", "stereo"

#endif
