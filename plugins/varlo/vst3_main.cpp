// The VST3 plug-in, less its window: the framework's plug-in core and its VST3 glue,
// as the framework's own main file puts them together, but with the glue mended
// (vst3-wrapper.patch, applied to a copy in the build tree, which comes first on the
// include path).
#include "src/DistrhoPlugin.cpp"
#include "DistrhoPluginVST3.cpp"

#define DISTRHO_IS_STANDALONE 0
#include "src/DistrhoUtils.cpp"
