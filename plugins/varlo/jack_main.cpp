// The standalone program: the framework's plug-in core and its JACK program, as the
// framework's own main file puts them together, but with the program mended
// (jack-program.patch, applied to a copy in the build tree, which comes first on the
// include path) so that the window's settings reach its JACK client.
#include "src/DistrhoPlugin.cpp"
#include "DistrhoPluginJACK.cpp"

#define DISTRHO_IS_STANDALONE 1
#include "src/DistrhoUtils.cpp"
