#include "tools/render/midi_structure.h"

#include <string.h>

namespace render {

namespace {

class Structure {
public:
    Structure(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}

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

std::string midiFileDamage(const uint8_t* bytes, size_t size) { return Structure(bytes, size).check(); }

} // namespace render
