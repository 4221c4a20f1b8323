// The standalone program's connections and its server's settings, as its window's settings
// panel shows and changes them, and what it remembers of them between runs. Everything
// here runs on the window's thread: the server is read when the panel asks (on opening and
// on a slow timer while it is open) and when the program ends, so nothing is added to
// JACK's threads. The server itself is behind `Patchbay` (settings_jack.cpp, built into
// the program only), so that the plug-ins, which share the window, carry no JACK, and the
// rules below are tested against a patchbay of the test's own.
#ifndef PLUGINS_VARLO_SETTINGS_H
#define PLUGINS_VARLO_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "layout.h"

namespace varlo_settings {

// The program's own ports: its MIDI input and its two audio outputs.
enum Own {
    kMidiIn,
    kLeft,
    kRight,
    kOwnPorts
};

// The buffer sizes offered, in frames.
constexpr uint32_t kBufferSizes[] = {64, 128, 256, 512, 1024, 2048, 4096};
constexpr int kBufferSizeCount = sizeof kBufferSizes / sizeof kBufferSizes[0];

struct Port {
    std::string name;  // the full name, "client:port"
    std::string alias; // the first alias (a device's name for system ports), or ""
};

// What the server shows at one moment.
struct Snapshot {
    bool jack = false;                                 // false: no server (native audio, or the server has gone)
    bool native = false;                               // the framework's own audio, on the system's default device
    std::vector<Port> sources;                         // other clients' MIDI outputs, in the server's order
    std::vector<Port> destinations;                    // other clients' audio inputs, in the server's order
    std::vector<std::string> peers[kOwnPorts];         // what each of our ports is connected to
    uint32_t rate = 0, buffer = 0;                     // the server's (or the native device's)
    bool buffer_changes = false;                       // the buffer size can be changed
    bool midi_supported = false, midi_enabled = false; // native audio only
};

// The server, as far as the panel needs it.
class Patchbay {
public:
    virtual ~Patchbay() = default;
    virtual Snapshot read() = 0;
    virtual bool connect(Own own, const std::string& peer, bool on) = 0;
    virtual bool setBufferSize(uint32_t frames) = 0;
    virtual bool enableMidi() = 0; // native audio only
};

// A place the two outputs can go: a pair of another client's inputs (1 and 2, 3 and 4, ...),
// one input for both when a client's last is left over, or nowhere.
struct Destination {
    std::string label;
    std::string ports[2]; // for the left and the right output; both "" for nowhere
};

// Nowhere first, then each client's inputs in pairs, in the server's order.
std::vector<Destination> destinationsOf(const std::vector<Port>& inputs);

// The destination the outputs go to now: its index, or -1 when their connections match
// none of them (made elsewhere, to several places or to odd pairs).
int currentDestination(const std::vector<Destination>& destinations, const Snapshot& now);

// The connections the program remembers and what it does with them. They are kept as state
// file lines beside the controls ("midi-from=PORT", "left-to=PORT", "right-to=PORT", one
// for each connection), which the controls' reader skips.
//
// The program connects the remembered ports that exist when it starts and keeps the rest
// for a later run. After that the memory follows what it sees: a connection made (in the
// panel or anywhere else) is remembered; one broken while both ports are there is
// forgotten; one lost because the other port went away is kept. Choosing a destination in
// the panel replaces what the outputs remember, and unticking a source that is not there
// forgets it.
class Settings {
public:
    explicit Settings(Patchbay& patchbay) : m_patchbay(patchbay) {}

    // A line of the state file: true when it is one of ours (taken in), false for any other.
    bool readLine(const std::string& line);
    // Our lines for the state file, each ended by a newline.
    std::string lines() const;

    // Once, when the program starts: the remembered ports that exist now connected.
    void restore();
    // The server read again and the memory brought up to date with what it shows.
    void observe();

    const Snapshot& now() const { return m_now; }
    const std::vector<std::string>& remembered(Own own) const { return m_memory[own]; }

    // The sources the panel lists: those there now, then those remembered but not there.
    struct Source {
        std::string name, alias;
        bool present = false, connected = false;
    };
    std::vector<Source> sources() const;
    // A source ticked or unticked.
    void setSource(const std::string& name, bool on);
    // The outputs sent to one destination (and nowhere else).
    void choose(const Destination& destination);
    void setBufferSize(uint32_t frames);
    void enableMidi();

private:
    Patchbay& m_patchbay;
    Snapshot m_now;
    std::vector<std::string> m_memory[kOwnPorts];
    std::vector<std::string> m_seen[kOwnPorts]; // what each port was connected to at the last look
    bool m_restored = false;
};

// Where the panel puts everything, in the window's logical pixels: over the strings and
// the controls (the keyboard stays playable), MIDI on the left, audio on the right.
struct PanelLayout {
    using Box = varlo_layout::Box;
    Box panel;
    Box midi_head, audio_head, outputs_head; // the columns' and the outputs' titles
    Box sources, destinations;               // the two lists, one row a port (or a pair)
    Box server;                              // the server's rate and buffer size
    Box buffers[kBufferSizeCount];           // the buffer sizes to choose from
    Box midi_button;                         // native audio: take MIDI from the system's inputs
    float row = 22;

    // The `i`th row of a list shown (from the first shown).
    Box source(int i) const { return {sources.x, sources.y + i * row, sources.w, row - 2}; }
    Box destination(int i) const { return {destinations.x, destinations.y + i * row, destinations.w, row - 2}; }
    int sourceRows() const { return std::max(0, static_cast<int>(sources.h / row)); }
    int destinationRows() const { return std::max(0, static_cast<int>(destinations.h / row)); }
};

inline PanelLayout panelLayout(const varlo_layout::Layout& l) {
    constexpr float kPad = 6, kInset = 10, kHead = 24, kGap = 4;
    PanelLayout p;
    p.panel = {kPad, l.strings.y, l.width - 2 * kPad, l.keyboard.y - kPad - l.strings.y};
    const float column_w = (p.panel.w - 3 * kInset) / 2, top = p.panel.y + kInset, bottom = p.panel.y + p.panel.h - kInset;
    const float midi_x = p.panel.x + kInset, audio_x = midi_x + column_w + kInset;
    p.midi_head = {midi_x, top, column_w, kHead};
    p.sources = {midi_x, top + kHead + kGap, column_w, bottom - (top + kHead + kGap)};
    p.midi_button = {midi_x, top + kHead + kGap + 3 * p.row, std::min(column_w, 260.0f), p.row};
    p.audio_head = {audio_x, top, column_w, kHead};
    p.server = {audio_x, top + kHead + kGap, column_w, 20};
    const float cell_w = std::min(60.0f, (column_w - (kBufferSizeCount - 1) * kGap) / kBufferSizeCount);
    for (int i = 0; i < kBufferSizeCount; ++i) p.buffers[i] = {audio_x + i * (cell_w + kGap), p.server.y + p.server.h + kGap, cell_w, p.row};
    p.outputs_head = {audio_x, p.buffers[0].y + p.buffers[0].h + 2 * kGap, column_w, kHead};
    const float list_y = p.outputs_head.y + kHead + kGap;
    p.destinations = {audio_x, list_y, column_w, bottom - list_y};
    return p;
}

// The program's settings, or none (in the plug-ins, and before the program has its client).
Settings* standalone();
void setStandalone(Settings* settings);

} // namespace varlo_settings

#endif
