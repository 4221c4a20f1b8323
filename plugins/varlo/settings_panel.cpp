/*
 * Draws the settings panel over the window and turns presses and scrolling on it into calls on the
 * program's Settings. What it shows comes from the snapshot Settings holds, which is read anew on
 * opening, at intervals in idle() and with each change. press(), scroll() and draw() each work out
 * the same panelLayout(), so what is hit is what was drawn, provided they are given the same
 * window layout. The panel itself keeps only whether it is open, when it last looked and the first
 * row shown of each list. Without a Settings it still opens and takes presses, but shows just its
 * titles.
 */
#include "settings_panel.h"

#include <stdio.h>

#include <chrono>

namespace varlo_settings {

namespace {

using DGL_NAMESPACE::NanoVG;
using varlo_layout::Box;
using varlo_layout::Rgb;

constexpr double kLookEvery = 0.5; // seconds between reads of the server while the panel is open
// Ticks and choices in the colour the keyboard shows pressed keys in.
constexpr Rgb kAccent = varlo_layout::kGroupHue[instrument::GROUP_BOW];

// The steady clock does not jump when the system's time is set, and only differences between two
// readings are used.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A rate of 0 means nothing is known yet or any more, so the figures are left out and nothing is
// divided by it. With 256 frames at 48000 Hz the cycle is 1000.0 * 256 / 48000, shown as 5.3 ms.
std::string cycleText(const char* what, uint32_t rate, uint32_t frames) {
    char text[160];
    if (rate > 0) {
        snprintf(text, sizeof text, "%s: %u Hz, %u frames a cycle (%.1f ms)", what, rate, frames, 1000.0 * frames / rate);
    } else {
        snprintf(text, sizeof text, "%s", what);
    }
    return text;
}

} // namespace

void SettingsPanel::toggle() {
    m_open = !m_open;
    if (!m_open) return;
    // Opening reads the server at once, so the first drawing is not of an old snapshot; idle()
    // counts its interval from here.
    if (Settings* s = standalone()) s->observe();
    m_looked = secondsNow();
}

// True means that a look was due, whether or not the server shows anything new; closed or too
// early it is false and nothing is read.
bool SettingsPanel::idle() {
    if (!m_open || secondsNow() - m_looked < kLookEvery) return false;
    m_looked = secondsNow();
    if (Settings* s = standalone()) s->observe();
    return true;
}

// The result tells whether the press fell on the open panel, not whether it changed anything:
// other buttons and empty places on the panel also give true.
bool SettingsPanel::press(const varlo_layout::Layout& l, double x, double y, bool left) {
    if (!m_open) return false;
    const PanelLayout p = panelLayout(l);
    if (!p.panel.contains(x, y)) return false;
    Settings* s = standalone();
    if (s == nullptr || !left) return true;
    // This refers to the settings' own snapshot and is not a copy. After setBufferSize() below has
    // observed, the checks further down already see the new state, such as a server that has gone.
    const Snapshot& now = s->now();
    if (now.buffer_changes) {
        for (int i = 0; i < kBufferSizeCount; ++i) {
            if (p.buffers[i].contains(x, y) && kBufferSizes[i] != now.buffer) s->setBufferSize(kBufferSizes[i]);
        }
    }
    if (now.native) {
        if (now.midi_supported && !now.midi_enabled && p.midi_button.contains(x, y)) s->enableMidi();
        return true;
    }
    if (!now.jack) return true;
    // A copy, because setSource() changes the memory and the snapshot the list is made from. The
    // loop goes on after a hit, but rows are 20 pixels high at steps of 22, so one press cannot
    // land on two of them.
    const std::vector<Settings::Source> sources = s->sources();
    for (int i = 0; i < p.sourceRows(); ++i) {
        const size_t at = static_cast<size_t>(m_first_source + i);
        if (at < sources.size() && p.source(i).contains(x, y)) s->setSource(sources[at].name, !sources[at].connected);
    }
    // Built only now, so it follows a source change made just above; it too holds copies, which
    // choose() can use while it reads the server again.
    const std::vector<Destination> destinations = destinationsOf(now.destinations);
    for (int i = 0; i < p.destinationRows(); ++i) {
        const size_t at = static_cast<size_t>(m_first_destination + i);
        if (at < destinations.size() && p.destination(i).contains(x, y)) s->choose(destinations[at]);
    }
    // The interval starts over, as a change has just read the server through observe().
    m_looked = secondsNow();
    return true;
}

bool SettingsPanel::scroll(const varlo_layout::Layout& l, double x, double y, float notches) {
    if (!m_open) return false;
    const PanelLayout p = panelLayout(l);
    if (!p.panel.contains(x, y)) return false;
    const Settings* s = standalone();
    if (s == nullptr) return true;
    auto move = [&](int& first, size_t count, int rows) {
        // The last first row that still fills the list: with 12 entries and 8 rows it is 4, and
        // with fewer entries than rows it is 0. A turn of the wheel moves one row, whatever its
        // size.
        const int last = std::max(0, static_cast<int>(count) - rows);
        first = std::max(0, std::min(last, first + (notches > 0 ? -1 : 1)));
    };
    if (p.sources.contains(x, y)) move(m_first_source, s->sources().size(), p.sourceRows());
    if (p.destinations.contains(x, y)) move(m_first_destination, destinationsOf(s->now().destinations).size(), p.destinationRows());
    return true;
}

void SettingsPanel::box(NanoVG& vg, const Box& b, Rgb c, float alpha, float radius) {
    vg.beginPath();
    if (radius > 0) vg.roundedRect(b.x, b.y, b.w, b.h, radius);
    else vg.rect(b.x, b.y, b.w, b.h);
    vg.fillColor(DGL_NAMESPACE::Color(c.r, c.g, c.b, alpha));
    vg.fill();
}

void SettingsPanel::label(NanoVG& vg, float x, float y, const std::string& s, Rgb c, float size, int align) {
    if (s.empty()) return;
    vg.fontSize(size);
    vg.fillColor(DGL_NAMESPACE::Color(c.r, c.g, c.b));
    vg.textAlign(align);
    vg.text(x, y, s.c_str(), nullptr);
}

void SettingsPanel::draw(NanoVG& vg, const varlo_layout::Layout& l) {
    if (!m_open) return;
    const PanelLayout p = panelLayout(l);
    box(vg, p.panel, varlo_layout::kRow, 1, 4);
    // Drawn one pixel smaller on each side, which leaves the box beneath showing as a border.
    box(vg, Box{p.panel.x + 1, p.panel.y + 1, p.panel.w - 2, p.panel.h - 2}, varlo_layout::kPanel, 1, 4);
    const Settings* s = standalone();
    const int head = NanoVG::ALIGN_LEFT | NanoVG::ALIGN_MIDDLE;
    label(vg, p.midi_head.x, p.midi_head.y + p.midi_head.h / 2, "MIDI inputs", varlo_layout::kText, 15, head);
    label(vg, p.audio_head.x, p.audio_head.y + p.audio_head.h / 2, "Audio", varlo_layout::kText, 15, head);
    if (s == nullptr) return;
    if (s->now().native) drawNative(vg, p, *s);
    else drawJack(vg, p, *s);
}

void SettingsPanel::drawBuffers(NanoVG& vg, const PanelLayout& p, const Snapshot& now) {
    for (int i = 0; i < kBufferSizeCount; ++i) {
        const Box& b = p.buffers[i];
        const bool chosen = kBufferSizes[i] == now.buffer;
        // Sizes that cannot be chosen are faded, but the one in use stays at full strength. A size
        // in use that is not among those offered, such as 480, marks none.
        box(vg, b, chosen ? kAccent : varlo_layout::kRow, now.buffer_changes || chosen ? 1.0f : 0.4f, 3);
        label(vg, b.x + b.w / 2, b.y + b.h / 2, std::to_string(kBufferSizes[i]), chosen ? varlo_layout::kBackground : varlo_layout::kText, 12,
              NanoVG::ALIGN_CENTER | NanoVG::ALIGN_MIDDLE);
    }
}

void SettingsPanel::drawJack(NanoVG& vg, const PanelLayout& p, const Settings& s) {
    const Snapshot& now = s.now();
    const int left = NanoVG::ALIGN_LEFT | NanoVG::ALIGN_MIDDLE, right = NanoVG::ALIGN_RIGHT | NanoVG::ALIGN_MIDDLE;
    if (!now.jack) {
        label(vg, p.sources.x, p.sources.y + p.row / 2, "The JACK server has gone.", varlo_layout::kDimText, 12, left);
        return;
    }
    label(vg, p.server.x, p.server.y + p.server.h / 2, cycleText("JACK", now.rate, now.buffer), varlo_layout::kDimText, 12, left);
    drawBuffers(vg, p, now);

    // The MIDI sources: a tick for each, connected to our input or not.
    const std::vector<Settings::Source> sources = s.sources();
    // The list may have shrunk since it was scrolled, so the first row is brought back in range
    // before it is used. With 8 rows shown and 9 sources left, a first row of 4 becomes 1; with
    // fewer sources than rows the limit is negative and the outer max gives 0.
    m_first_source = std::max(0, std::min(m_first_source, static_cast<int>(sources.size()) - p.sourceRows()));
    if (sources.empty()) label(vg, p.sources.x, p.sources.y + p.row / 2, "No MIDI source: other programs' MIDI outputs show here.", varlo_layout::kDimText, 12, left);
    for (int i = 0; i < p.sourceRows() && static_cast<size_t>(m_first_source + i) < sources.size(); ++i) {
        const Settings::Source& source = sources[static_cast<size_t>(m_first_source + i)];
        const Box r = p.source(i);
        box(vg, r, varlo_layout::kRow, 1, 2);
        const Box tick{r.x + 6, r.y + (r.h - 12) / 2, 12, 12};
        box(vg, tick, varlo_layout::kBackground, 1, 2);
        if (source.connected) box(vg, Box{tick.x + 2, tick.y + 2, 8, 8}, kAccent, source.present ? 1.0f : 0.45f, 1);
        const std::string note = source.present ? source.alias : "not here now";
        float note_w = 0;
        if (!note.empty()) {
            // textBounds() measures with the size and alignment set at that moment, so they must
            // match those given to label() below. The 12 added are the 6 pixels at the row's edge
            // and a gap of 6 before the name.
            vg.fontSize(11);
            vg.textAlign(right);
            DGL_NAMESPACE::Rectangle<float> bounds;
            note_w = vg.textBounds(0, 0, note.c_str(), nullptr, bounds) + 12;
            label(vg, r.x + r.w - 6, r.y + r.h / 2, note, varlo_layout::kDimText, 11, right);
        }
        // A long name is cut off before it runs into the note; a note wider than the row leaves a
        // width of 0, not a negative one. The scissor would hold for later drawing too, hence the
        // reset after the name.
        vg.scissor(r.x, r.y, std::max(0.0f, r.w - note_w), r.h);
        label(vg, r.x + 26, r.y + r.h / 2, source.name, source.present ? varlo_layout::kText : varlo_layout::kDimText, 12, left);
        vg.resetScissor();
    }

    // Where the two outputs go.
    const std::vector<Destination> destinations = destinationsOf(now.destinations);
    // An index into this same list, so it can be compared with `at` below; -1 matches no row, and
    // no dot is drawn.
    const int current = currentDestination(destinations, now);
    label(vg, p.outputs_head.x, p.outputs_head.y + p.outputs_head.h / 2, "Outputs to", varlo_layout::kText, 13, left);
    if (current < 0) {
        label(vg, p.outputs_head.x + p.outputs_head.w, p.outputs_head.y + p.outputs_head.h / 2, "now: connected elsewhere", varlo_layout::kDimText, 11, right);
    }
    m_first_destination = std::max(0, std::min(m_first_destination, static_cast<int>(destinations.size()) - p.destinationRows()));
    for (int i = 0; i < p.destinationRows() && static_cast<size_t>(m_first_destination + i) < destinations.size(); ++i) {
        const int at = m_first_destination + i;
        const Box r = p.destination(i);
        box(vg, r, varlo_layout::kRow, 1, 2);
        vg.beginPath();
        vg.circle(r.x + 12, r.y + r.h / 2, 6);
        vg.fillColor(DGL_NAMESPACE::Color(varlo_layout::kBackground.r, varlo_layout::kBackground.g, varlo_layout::kBackground.b));
        vg.fill();
        if (at == current) {
            vg.beginPath();
            vg.circle(r.x + 12, r.y + r.h / 2, 4);
            vg.fillColor(DGL_NAMESPACE::Color(kAccent.r, kAccent.g, kAccent.b));
            vg.fill();
        }
        vg.scissor(r.x, r.y, r.w, r.h);
        label(vg, r.x + 26, r.y + r.h / 2, destinations[static_cast<size_t>(at)].label, varlo_layout::kText, 12, left);
        vg.resetScissor();
    }
}

// Without a server the framework plays through the system's default audio device: it lets
// the buffer size change and MIDI be taken from every input the system has, no more.
void SettingsPanel::drawNative(NanoVG& vg, const PanelLayout& p, const Settings& s) {
    const Snapshot& now = s.now();
    const int left = NanoVG::ALIGN_LEFT | NanoVG::ALIGN_MIDDLE;
    label(vg, p.sources.x, p.sources.y + p.row / 2, "No JACK server runs: MIDI comes from the window's keyboard", varlo_layout::kDimText, 12, left);
    label(vg, p.sources.x, p.sources.y + 1.5f * p.row, now.midi_enabled ? "and from every MIDI input of the system." : "only, unless the system's inputs are taken.",
          varlo_layout::kDimText, 12, left);
    // The same condition as in press(), so the button takes presses just when it is shown. It lies
    // three rows down, clear of the two lines of text above.
    if (now.midi_supported && !now.midi_enabled) {
        box(vg, p.midi_button, varlo_layout::kRow, 1, 3);
        label(vg, p.midi_button.x + 10, p.midi_button.y + p.midi_button.h / 2, "Take MIDI from the system's inputs", varlo_layout::kText, 12, left);
    }
    label(vg, p.server.x, p.server.y + p.server.h / 2, cycleText("The system's default audio device", now.rate, now.buffer), varlo_layout::kDimText, 12, left);
    drawBuffers(vg, p, now);
    // Takes the place of the list of destinations, which press() does not reach with native audio
    // either.
    label(vg, p.outputs_head.x, p.outputs_head.y + p.outputs_head.h / 2, "The device is the system's default; start a JACK server to choose.",
          varlo_layout::kDimText, 12, left);
}

} // namespace varlo_settings
