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
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "midi"))
from smf import smf as smf_file, tempo as tempo_event, text, track  # noqa: E402

PPQN = 480


def tempo(bpm):
    return tempo_event(round(60_000_000 / bpm))


def note(channel, key, velocity, start, length):
    return [(start, bytes([0x90 | channel, key, velocity])), (start + length, bytes([0x90 | channel, key, 0]))]


def smf(fmt, tracks):
    return smf_file(fmt, tracks, PPQN)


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
