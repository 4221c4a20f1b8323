#!/usr/bin/env python3
"""Writes the seed corpus (fuzz/corpus/) in the fuzz target's program format.

Each step is a head byte, (instance << 5) | action, and the action's operands:
  0 open                      1 sample rate: value        2 block size: i32
  3 request: i32 opcode, i32 arg_a, i32 arg_b, value arg_f (arg_b & 3 == 0: opcode % 16;
    arg_b & 4: no record)
  4 event: u8 kind selector, i32 data, i32 target      5 sample clock: i32 (divided by 4)
  6 pin stream: u8 pin, u16 start, u16 length, u8 shape, value, value, u8 period
  7 process: u16 offset, u16 count   9 destroy and make again: i32 host selector
A value is a selector byte: below 160 an entry of the table of special values, 160 to
223 followed by a raw 32-bit float, 224 and above followed by an i16 (value / 256).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
NAN = struct.unpack('<f', struct.pack('<I', 0x7FC00000))[0]
INF = float('inf')
PINS = ["b.force", "b.vel", "b.grip", "b.pos", "pitch", "in", "s.feed", "s.lpf", "br.feed",
        "br.lpf", "r.feed", "r.lpf", "br.len", "r.len", "r.ratio", "s.imped"]
PATCH = {"b.force": 1.0, "b.vel": 1.5, "b.grip": 6.0, "b.pos": 0.1, "pitch": 0.45, "in": 0.0,
         "s.feed": 0.99, "s.lpf": 0.3, "br.feed": 0.9, "br.lpf": 0.2, "r.feed": 0.9,
         "r.lpf": 0.1, "br.len": 0.2, "r.len": 0.3, "r.ratio": 0.5, "s.imped": 6.0}


def value(x):
    return bytes([200]) + struct.pack('<f', x)


def raw(bits):
    return bytes([200]) + struct.pack('<I', bits)


def head(action, who=0):
    return bytes([(who << 5) | action])


def i32(x):
    return struct.pack('<i', x)


def u16(x):
    return struct.pack('<H', x)


def open_(who=0):
    return head(0, who)


def rate(x, who=0):
    return head(1, who) + value(x)


def block(n, who=0):
    return head(2, who) + i32(n)


def request(opcode, a=0, b=1, f=0.0, who=0):
    return head(3, who) + i32(opcode) + i32(a) + i32(b) + value(f)


def event(kind, data=0, target=0, who=0):
    return head(4, who) + bytes([kind]) + i32(data) + i32(target)


def clock(n, who=0):
    return head(5, who) + i32(n)


def stream(pin, x, start=0, length=1024, shape=0, y=0.0, period=1, who=0):
    return (head(6, who) + bytes([PINS.index(pin)]) + u16(start) + u16(length - 1) +
            bytes([shape]) + value(x) + value(y) + bytes([period - 1]))


def process(offset, count, who=0):
    return head(7, who) + u16(offset) + u16(count)


def remake(selector, who=0):
    return head(9, who) + i32(selector)


def patch(who=0, **changes):
    values = dict(PATCH, **changes)
    return b''.join(stream(p, values[p], who=who) for p in PINS)


def blocks(sizes, who=0):
    out, at = b'', 0
    for n in sizes:
        out += process(at % 1024, n, who)
        at += n
    return out


SEEDS = {
    "note": rate(44100.0) + patch() + open_() + stream("in", 1.0, length=1) + blocks([256, 256, 256, 256]),
    "nan-on-every-input": patch() + b''.join(
        open_() + stream(p, NAN, start=100, length=1) + blocks([64, 64, 64, 64]) +
        stream(p, PATCH[p], start=100, length=1) for p in PINS),
    "infinities-and-huge": patch() + b''.join(
        open_() + stream(p, x, start=50, length=3) + blocks([128, 128]) +
        stream(p, PATCH[p], start=50, length=3)
        for p in PINS for x in (INF, -INF, 3.4e38, 1e-40)),
    "watched-jumps": open_() + patch() + b''.join(
        stream(p, a, shape=1, y=b, period=7) + blocks([512])
        for p, a, b in (("pitch", -5.0, 1e10), ("b.pos", 0.0, 1e9), ("br.len", -1.0, 1e30),
                        ("r.len", 0.0, 1e30), ("r.ratio", -1e30, 1e30), ("pitch", NAN, 0.9),
                        ("b.pos", NAN, -1e9), ("r.len", NAN, 50.0))),
    "string-filter-and-impedance": open_() + patch() + b''.join(
        stream("s.lpf", lpf) + stream("pitch", 0.3 + i * 0.05) + blocks([256])
        for i, lpf in enumerate((26.0, 30.0, -5.0, 1e9, NAN, 25.0, 0.0))) +
        stream("s.imped", 0.0) + blocks([256, 256]) + stream("b.vel", 0.0) + blocks([256]),
    "sample-rates": b''.join(
        rate(x) + open_() + patch() + blocks([256]) + request(2, f=x, b=0) + process(0, 64)
        for x in (0.0, -0.0, -44100.0, NAN, INF, -INF, 3.4e38, 1e-45, 1.0, 1e9)),
    "events": open_() + patch() + process(0, 10) + b''.join(
        event(k, data=d, target=t) + process(10, 5)
        for k in (0, 1, 2, 3, 4, 5, 6) for d, t in ((2, 16), (1, 17), (7, 18), (0, -1), (3, 99)))
        + clock(-400000) + event(0, 2, 16) + clock(2000000000) + event(3, 0, 1) + process(0, 100),
    "hosts": b''.join(
        remake(sel) + patch() + open_() + event(0, 2, 16) + open_() + blocks([300]) + event(3, 0, 1)
        for sel in (4, 5, 6, 7, 11, 12, 13, 0x100, 0x104)),
    "requests": patch() + process(0, 64) + b''.join(
        request(op, a, b) for op, a, b in (
            (13, 0, 1), (4, 0, 1), (5, 0, 1), (6, 17, 1), (6, 18, 1), (6, -1, 1), (6, 3, 5),
            (8, 5, 1), (8, -5, 1), (9, 0, 1), (11, 0, 1), (12, 1, 2), (14, 0, 1), (15, 0, 0),
            (99, 1, 1), (-1, 1, 1), (0x7FFFFFFF, 0, 1), (-0x80000000, 0, 1))) +
        block(0) + block(-1) + block(1 << 30) + open_() + request(13) + open_() + open_() +
        request(0, b=0) + blocks([1, 2, 3, 1000]) + request(13),
    "interleaved": patch(0) + patch(1, pitch=0.6) + patch(2, **{"b.force": 3.0}) + open_(0) + open_(1) +
        open_(2) + b''.join(process(i * 64, 64, w) for i in range(12) for w in (0, 1, 2)) +
        request(13, who=1) + stream("in", NAN, who=2) + process(0, 500, 2) + remake(0, 1) + open_(1) +
        blocks([700], 1) + blocks([700], 0),
    "edges-of-buffers": open_() + patch() + process(1023, 1) + process(0, 1024) + process(1000, 24) +
        process(5, 0) + process(5, 0xF0FF) + process(1024, 0),
}

if __name__ == "__main__":
    folder = os.path.join(HERE, "corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")
