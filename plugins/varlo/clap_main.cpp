// The CLAP plug-in's one translation unit: the framework's plug-in core and its CLAP glue,
// as the framework's own main file puts them together, but with the glue mended
// (clap-wrapper.patch, applied to a copy in the build tree, which comes first on the
// include path).
#include "src/DistrhoPlugin.cpp"
#include "DistrhoPluginCLAP.cpp"

#define DISTRHO_IS_STANDALONE 0
#include "src/DistrhoUtils.cpp"
