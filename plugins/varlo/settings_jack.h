// The standalone program's side of the settings (settings.h): the framework's JACK program
// (its mended copy: jack-program.patch) hands over its client when it has one, says when the
// server has gone and when it is about to close the client.
#ifndef PLUGINS_VARLO_SETTINGS_JACK_H
#define PLUGINS_VARLO_SETTINGS_JACK_H

#include "jackbridge/JackBridge.hpp"

namespace varlo_settings {

// The client opened (a JACK server's, or the framework's stand-in for the system's audio),
// before the program's ports are registered.
void attachJack(jack_client_t* client);
// From JACK's own thread when the server shuts down: only a flag is set.
void jackGone();
// On the window's thread, the client still active: the last look at its connections, for
// the state file the window writes when it closes; the client is not used again.
void closingJack();

} // namespace varlo_settings

#endif
