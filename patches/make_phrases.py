#!/usr/bin/env python3
"""Writes the two MIDI phrases in this folder (run it here; the .mid files are committed).

scale.mid   type 0, running status: a D major scale up and down, pianissimo to fortissimo
            and back. Listen for the bow's weight following the velocity: the soft notes
            airy and thin, the loud ones biting at the start and rich in overtones.
melody.mid  type 1 (a tempo track, a melody, a chord), two tempo changes: a few bars of
            a tune at 96 bpm that slows to 72 for its last bar, over a D major chord.
            Listen for the legato line across the bar lines, the chord's three strings
            spread across the stereo field, and the ritardando.
"""
import struct

PPQN = 480


def var_len(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def track(events, running_status):
    """events: (tick, bytes) in time order; meta events are bytes starting with 0xFF."""
    data, last_tick, last_status = b"", 0, None
    for tick, message in events:
        data += var_len(tick - last_tick)
        last_tick = tick
        status = message[0]
        if running_status and status < 0xF0 and status == last_status:
            data += message[1:]
        else:
            data += message
            last_status = status if status < 0xF0 else None
    data += var_len(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def tempo(bpm):
    return b"\xff\x51\x03" + struct.pack(">I", round(60_000_000 / bpm))[1:]


def text(kind, words):
    raw = words.encode()
    return bytes([0xFF, kind]) + var_len(len(raw)) + raw


def note(channel, key, velocity, start, length):
    return [(start, bytes([0x90 | channel, key, velocity])), (start + length, bytes([0x90 | channel, key, 0]))]


def smf(fmt, tracks):
    return b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), PPQN) + b"".join(tracks)


def scale():
    keys = [62, 64, 66, 67, 69, 71, 73, 74]
    keys = keys + keys[-2::-1]
    events = [(0, text(0x03, "D major scale, pp to ff and back")), (0, tempo(100))]
    for i, key in enumerate(keys):
        # Velocity up to the top note, down again.
        velocity = round(24 + (120 - 24) * (1 - abs(i - 7) / 7))
        events += note(0, key, velocity, i * PPQN, PPQN * 9 // 10)
    events.sort(key=lambda e: (e[0], e[1][0] != 0xFF, e[1][2] != 0 if e[1][0] < 0xF0 else 0))
    return smf(0, [track(events, running_status=True)])


def melody():
    beat = PPQN
    tempo_track = [(0, text(0x03, "A tune with a chord")), (0, tempo(96)), (12 * beat, tempo(84)), (14 * beat, tempo(72))]
    # (key, beats) from bar 1: a small tune in D, legato (each note ends as the next begins).
    tune = [(69, 1), (74, 1), (73, 0.5), (71, 0.5), (69, 1), (66, 1.5), (67, 0.5), (69, 1), (71, 1),
            (69, 2), (74, 1), (76, 1), (78, 1.5), (76, 0.5), (74, 2)]
    melody_events, at = [(0, text(0x03, "melody"))], 0
    for i, (key, beats) in enumerate(tune):
        length = round(beats * beat)
        velocity = 70 + (15 if i in (6, 12) else 0)
        melody_events += note(0, key, velocity, at, length)
        at += length
    chord_events = [(0, text(0x03, "chord"))]
    for key in (50, 57, 66):
        chord_events += note(1, key, 56, 12 * beat, 4 * beat)
    for events in (melody_events, chord_events):
        events.sort(key=lambda e: (e[0], e[1][0] != 0xFF, e[1][2] != 0 if e[1][0] < 0xF0 else 0))
    return smf(1, [track(tempo_track, False), track(melody_events, True), track(chord_events, True)])


if __name__ == "__main__":
    with open("scale.mid", "wb") as f:
        f.write(scale())
    with open("melody.mid", "wb") as f:
        f.write(melody())
