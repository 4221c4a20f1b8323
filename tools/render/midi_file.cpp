#include "tools/render/midi_file.h"

#include <errno.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <glib.h>
#include <smf.h>

#include "tools/render/error.h"
#include "tools/render/midi_structure.h"

namespace render {

namespace {

// libsmf says why it refused a file through GLib's log, one message after another; the
// first one is the reason, and nothing of it reaches the terminal.
struct LibsmfLog {
    std::string first;
};

extern "C" void keepLibsmfMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    LibsmfLog* log = static_cast<LibsmfLog*>(data);
    if (!log->first.empty() || message == nullptr) return;
    log->first = message;
    for (char& c : log->first)
        if (c == '\n' || c == '\r') c = ' ';
}

} // namespace

MidiFile readMidiFile(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw Error("cannot read " + path + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Error("cannot read " + path + ": not a regular file");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw Error("cannot read " + path + ": " + strerror(errno));
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw Error("cannot read " + path + ": " + strerror(errno));
    if (bytes.size() > (1u << 30)) throw Error(path + ": larger than 1 GB, not taken");
    // libsmf 1.3 aborts the process on some damaged files (an assertion on a track that
    // runs out) and takes others that are cut short: it sees only whole files.
    const std::string damage = midiFileDamage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!damage.empty()) throw Error(path + ": " + damage);

    LibsmfLog log;
    const GLogFunc previous = g_log_set_default_handler(keepLibsmfMessage, &log);
    smf_t* smf = smf_load_from_memory(bytes.data(), static_cast<int>(bytes.size()));
    // Loading leaves each track's read position where parsing left it (smf_load rewinds,
    // smf_load_from_memory does not): unrewound, a later track's event can come before an
    // earlier track's at the same pulse. From the start, the earlier track's come first.
    if (smf != nullptr) smf_rewind(smf);
    MidiFile midi;
    bool has_notes = false;
    bool bad_time = false;
    if (smf != nullptr) {
        while (smf_event_t* event = smf_get_next_event(smf)) {
            if (!isfinite(event->time_seconds) || event->time_seconds < 0.0) {
                bad_time = true;
                break;
            }
            midi.seconds = std::max(midi.seconds, event->time_seconds);
            if (smf_event_is_metadata(event)) continue;
            const int length = event->midi_buffer_length;
            if (smf_event_is_sysex(event)) {
                // Whole messages only: a packet continued in F7 packets (rare, and never a
                // tuning message) is left out.
                if (length >= 2 && event->midi_buffer[length - 1] == 0xF7) {
                    TimedMessage message{event->time_seconds, 0, {0, 0, 0}, {}};
                    message.sysex.assign(event->midi_buffer, event->midi_buffer + length);
                    midi.messages.push_back(std::move(message));
                }
                continue;
            }
            if (length < 1 || length > 3 || event->midi_buffer[0] < 0x80 || event->midi_buffer[0] >= 0xF0) continue;
            TimedMessage message{event->time_seconds, static_cast<uint8_t>(length), {0, 0, 0}, {}};
            memcpy(message.data, event->midi_buffer, static_cast<size_t>(length));
            if ((message.data[0] & 0xF0) == 0x90 && length == 3 && message.data[2] > 0) has_notes = true;
            midi.messages.push_back(message);
        }
        smf_delete(smf);
    }
    g_log_set_default_handler(previous, nullptr);
    if (smf == nullptr) {
        const std::string why = log.first.empty() ? "libsmf cannot read it" : log.first;
        throw Error(path + ": not a readable MIDI file (" + why + ")");
    }
    if (bad_time) throw Error(path + ": an event's time is out of range");
    if (!has_notes) throw Error(path + ": no notes in it");
    return midi;
}

} // namespace render
