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

// libsmf 1.3 aborts the process on some damaged files (an assertion on a track that
// runs out) and takes others that are cut short: the structure is checked here first,
// every chunk and every event's length, so that libsmf sees only whole files. It then
// does what it is good at: the tempo map and the tracks merged in time.
class Structure {
public:
    explicit Structure(const std::string& bytes) : m_bytes(reinterpret_cast<const uint8_t*>(bytes.data())), m_size(bytes.size()) {}

    // "" when the file is whole, else why not.
    std::string check() {
        if (m_size < 4 || memcmp(m_bytes, "MThd", 4) != 0) return "not a MIDI file (no \"MThd\" header)";
        if (m_size < 14) return "truncated (the header is cut short)";
        const uint32_t header = be32(4);
        const uint32_t format = be16(8), tracks = be16(10);
        if (header < 6 || header > m_size - 8) return "truncated (the header is cut short)";
        if (format > 1) return "a MIDI file of type " + std::to_string(format) + " (types 0 and 1 are played)";
        if (tracks == 0 || (format == 0 && tracks != 1)) return "a type " + std::to_string(format) + " file with " + std::to_string(tracks) + " tracks";
        size_t at = 8 + header;
        uint32_t found = 0;
        while (at < m_size) {
            if (m_size - at < 8) return "truncated (a chunk header is cut short)";
            const uint32_t length = be32(at + 4);
            if (length > m_size - at - 8) return "truncated (a chunk runs past the end of the file)";
            if (memcmp(m_bytes + at, "MTrk", 4) == 0) {
                const std::string why = checkTrack(at + 8, at + 8 + length);
                if (!why.empty()) return why;
                ++found;
            }
            at += 8 + length;
        }
        if (found < tracks) return "truncated (" + std::to_string(found) + " of " + std::to_string(tracks) + " tracks)";
        return "";
    }

private:
    uint32_t be32(size_t at) const {
        return uint32_t{m_bytes[at]} << 24 | uint32_t{m_bytes[at + 1]} << 16 | uint32_t{m_bytes[at + 2]} << 8 | m_bytes[at + 3];
    }
    uint32_t be16(size_t at) const { return uint32_t{m_bytes[at]} << 8 | m_bytes[at + 1]; }

    // A variable-length number of at most four bytes, inside [at, end).
    bool number(size_t& at, size_t end, uint32_t& value) const {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at >= end) return false;
            const uint8_t b = m_bytes[at++];
            value = value << 7 | (b & 0x7F);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }

    std::string checkTrack(size_t at, size_t end) const {
        const std::string cut = "truncated (a track's events run past its end)";
        uint8_t status = 0;
        while (at < end) {
            uint32_t delta = 0, length = 0;
            if (!number(at, end, delta) || at >= end) return cut;
            const uint8_t first = m_bytes[at];
            if (first == 0xFF) {
                if (end - at < 2) return cut;
                const uint8_t type = m_bytes[at + 1];
                at += 2;
                if (!number(at, end, length) || length > end - at) return cut;
                at += length;
                if (type == 0x2F) return at == end ? "" : "an End of Track event before the track's end";
                status = 0;
            } else if (first == 0xF0 || first == 0xF7) {
                ++at;
                if (!number(at, end, length) || length > end - at) return cut;
                at += length;
                status = 0;
            } else if (first >= 0xF0) {
                return "a system message inside a track";
            } else {
                if (first & 0x80) {
                    status = first;
                    ++at;
                } else if (status == 0) {
                    return "a data byte with no status before it";
                }
                const uint8_t kind = status & 0xF0;
                const size_t data = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
                if (data > end - at) return cut;
                for (size_t i = 0; i < data; ++i)
                    if (m_bytes[at + i] & 0x80) return "a status byte where a data byte belongs";
                at += data;
            }
        }
        return "truncated (a track without its End of Track event)";
    }

    const uint8_t* m_bytes;
    size_t m_size;
};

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
    const std::string damage = Structure(bytes).check();
    if (!damage.empty()) throw Error(path + ": " + damage);

    LibsmfLog log;
    const GLogFunc previous = g_log_set_default_handler(keepLibsmfMessage, &log);
    smf_t* smf = smf_load_from_memory(bytes.data(), static_cast<int>(bytes.size()));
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
