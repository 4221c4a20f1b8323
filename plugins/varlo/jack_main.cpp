// The standalone program: the framework's plug-in core and its JACK program, as the
// framework's own main file puts them together, but with the program mended
// (jack-program.patch, applied to a copy in the build tree, which comes first on the
// include path) so that the window's settings reach its JACK client. Its own options come
// first: the framework's program takes none a user would give it.
#include <stdio.h>
#include <string.h>

#include "src/DistrhoPlugin.cpp"

#define main frameworkMain
#include "DistrhoPluginJACK.cpp"
#undef main

#define DISTRHO_IS_STANDALONE 1
#include "src/DistrhoUtils.cpp"

namespace {

constexpr const char* kUsage =
    "Usage: varlo [--help | --version]\n"
    "Plays the varlo bowed string from MIDI as a JACK client, with its window: one MIDI\n"
    "input (events-in) and two audio outputs. Its settings panel (the window's settings\n"
    "button) chooses the MIDI sources, where the outputs go and the server's buffer size.\n"
    "Without a JACK server it plays on the system's default sound device.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "\n"
    "Its controls, preset and connections are kept between runs in\n"
    "$XDG_CONFIG_HOME/varlo/state; the player's presets in $XDG_CONFIG_HOME/varlo/presets/.\n"
    "DPF_SCALE_FACTOR sets the window's scale (2 on a high-density screen).\n";

} // namespace

int main(int argc, char* argv[]) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("varlo %d.%d.%d\n", VARLO_VERSION_MAJOR, VARLO_VERSION_MINOR, VARLO_VERSION_PATCH);
        return 0;
    }
    // The framework's own (a self test, a window embedded in another program's) pass on.
    const bool framework = (argc == 2 && strcmp(argv[1], "selftest") == 0) || (argc == 3 && strcmp(argv[1], "embed") == 0);
    if (argc > 1 && !framework) {
        fprintf(stderr, "varlo: unknown argument '%s'\n%s", argv[1], kUsage);
        return 2;
    }
    return frameworkMain(argc, argv);
}
