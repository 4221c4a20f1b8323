#include "web/midi_events.h"

#include <math.h>

#include <algorithm>

#include "tools/render/midi_structure.h"

namespace web {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// A variable-length number; the structure check has seen that it ends inside the track.
uint32_t number(const uint8_t* bytes, size_t& at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = bytes[at++];
        value = value << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) break;
    }
    return value;
}

struct Event {
    uint64_t pulses;
    std::vector<uint8_t> bytes; // a meta event from FF, SysEx from F0, or a channel message
};

// The tempo map as libsmf keeps it: a segment starts at every tempo change and every time
// signature (which copies the tempo before it), the first at pulse 0 with 500000 us per
// quarter note; each segment's start in seconds is computed from the segment before when
// it is made. An event takes the last segment that starts strictly before it (the first
// for pulse 0). Those sums are what varlo-render's events are placed by.
class TempoMap {
public:
    explicit TempoMap(uint32_t ppqn) : m_ppqn(ppqn) { m_segments.push_back({0, 0.0, 500000}); }

    double seconds(uint64_t pulses) const {
        const Segment& s = segmentFor(pulses);
        return s.seconds + static_cast<double>(pulses - s.pulses) *
                               (static_cast<double>(s.us_per_quarter) / (static_cast<double>(m_ppqn) * 1000000.0));
    }

    void take(const Event& e) {
        const std::vector<uint8_t>& b = e.bytes;
        if (b.size() < 2 || b[0] != 0xFF) return;
        if (b[1] == 0x51 && b.size() >= 6) {
            const int tempo = b[3] << 16 | b[4] << 8 | b[5];
            if (tempo > 0) segmentAt(e.pulses).us_per_quarter = tempo;
        } else if (b[1] == 0x58 && b.size() >= 7) {
            segmentAt(e.pulses);
        }
    }

private:
    struct Segment {
        uint64_t pulses;
        double seconds;
        int us_per_quarter;
    };

    const Segment& segmentFor(uint64_t pulses) const {
        if (pulses == 0) return m_segments.front();
        for (size_t i = m_segments.size(); i > 0; --i)
            if (m_segments[i - 1].pulses < pulses) return m_segments[i - 1];
        return m_segments.front();
    }

    // A segment from `pulses`: the last one where it starts there already.
    Segment& segmentAt(uint64_t pulses) {
        if (m_segments.back().pulses == pulses) return m_segments.back();
        const Segment next{pulses, seconds(pulses), m_segments.back().us_per_quarter};
        m_segments.push_back(next);
        return m_segments.back();
    }

    uint32_t m_ppqn;
    std::vector<Segment> m_segments;
};

// One track's events with their pulses, running status resolved.
std::vector<Event> trackEvents(const uint8_t* bytes, size_t at, size_t end) {
    std::vector<Event> events;
    uint64_t pulses = 0;
    uint8_t status = 0;
    while (at < end) {
        pulses += number(bytes, at);
        Event e{pulses, {}};
        const uint8_t first = bytes[at];
        if (first == 0xFF) {
            const size_t from = at;
            at += 2;
            const uint32_t length = number(bytes, at);
            at += length;
            e.bytes.assign(bytes + from, bytes + at);
            status = 0;
        } else if (first == 0xF0 || first == 0xF7) {
            ++at;
            const uint32_t length = number(bytes, at);
            // A SysEx event is F0 and its bytes; an escaped one (F7) is its bytes alone.
            if (first == 0xF0) e.bytes.push_back(0xF0);
            e.bytes.insert(e.bytes.end(), bytes + at, bytes + at + length);
            at += length;
            status = 0;
        } else {
            if (first & 0x80) {
                status = first;
                ++at;
            }
            const uint8_t kind = status & 0xF0;
            const size_t data = kind == 0xC0 || kind == 0xD0 ? 1 : 2;
            e.bytes.push_back(status);
            e.bytes.insert(e.bytes.end(), bytes + at, bytes + at + data);
            at += data;
        }
        events.push_back(std::move(e));
    }
    return events;
}

} // namespace

bool readMidiFile(const uint8_t* bytes, size_t size, MidiFile& midi, std::string& error) {
    midi = MidiFile{};
    const std::string damage = render::midiFileDamage(bytes, size);
    if (!damage.empty()) {
        error = damage;
        return false;
    }
    const uint32_t header = be32(bytes + 4);
    const uint32_t tracks = be16(bytes + 10);
    const uint32_t division = be16(bytes + 12);
    if (division & 0x8000) {
        error = "not a readable MIDI file (SMPTE-based timing is not supported)";
        return false;
    }
    if (division == 0) {
        error = "not a readable MIDI file (a division of 0 pulses per quarter note)";
        return false;
    }
    // The first `tracks` track chunks, as the header counts them; other chunks are skipped.
    std::vector<std::vector<Event>> track;
    for (size_t at = 8 + header; at < size && track.size() < tracks;) {
        const uint32_t length = be32(bytes + at + 4);
        if (be32(bytes + at) == 0x4D54726Bu) track.push_back(trackEvents(bytes, at + 8, at + 8 + length));
        at += 8 + length;
    }
    // Merged in time; of events at the same pulse, the earlier track's first.
    TempoMap tempo(division);
    std::vector<size_t> next(track.size(), 0);
    bool has_notes = false;
    for (;;) {
        size_t from = track.size();
        for (size_t t = 0; t < track.size(); ++t) {
            if (next[t] == track[t].size()) continue;
            if (from == track.size() || track[t][next[t]].pulses < track[from][next[from]].pulses) from = t;
        }
        if (from == track.size()) break;
        const Event& e = track[from][next[from]++];
        tempo.take(e);
        const double seconds = tempo.seconds(e.pulses);
        if (!isfinite(seconds) || seconds < 0.0) {
            error = "an event's time is out of range";
            return false;
        }
        midi.seconds = std::max(midi.seconds, seconds);
        const std::vector<uint8_t>& b = e.bytes;
        if (b.empty() || b[0] == 0xFF) continue;
        if (b[0] == 0xF0) {
            // Whole messages only, as the renderer keeps them.
            if (b.size() >= 2 && b.back() == 0xF7) midi.messages.push_back({seconds, 0, {0, 0, 0}, b});
            continue;
        }
        if (b.size() > 3 || b[0] < 0x80 || b[0] >= 0xF0) continue;
        TimedMessage m{seconds, static_cast<uint8_t>(b.size()), {0, 0, 0}, {}};
        std::copy(b.begin(), b.end(), m.data);
        if ((m.data[0] & 0xF0) == 0x90 && m.size == 3 && m.data[2] > 0) has_notes = true;
        midi.messages.push_back(std::move(m));
    }
    if (!has_notes) {
        error = "no notes in it";
        return false;
    }
    return true;
}

} // namespace web
