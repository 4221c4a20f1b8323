"""Standard MIDI files written byte by byte, for the phrases, tests and benchmarks whose
files must hold exactly the bytes chosen: running status where asked and nowhere else,
events of several tracks at one pulse, a tempo map at odd pulses. The readers under test
see what each byte is for."""
import struct


def var_len(n):
    """A variable-length quantity: seven bits a byte, the most significant first."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def track(events, running_status=False):
    """An MTrk chunk of `events`, (pulse, bytes) in time order (meta events are bytes
    starting with 0xFF), with the End of Track after the last. With `running_status`, a
    channel message that repeats the one before's status leaves it out."""
    data, last_pulse, last_status = b"", 0, None
    for pulse, message in events:
        data += var_len(pulse - last_pulse)
        last_pulse = pulse
        status = message[0]
        if running_status and status < 0xF0 and status == last_status:
            data += message[1:]
        else:
            data += message
            last_status = status if status < 0xF0 else None
    data += var_len(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def smf(fmt, tracks, ppqn):
    """A whole file of format `fmt` (0 or 1) from its MTrk chunks, `ppqn` pulses a quarter."""
    return b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), ppqn) + b"".join(tracks)


def tempo(microseconds):
    """The Set Tempo meta event: `microseconds` a quarter note."""
    return b"\xff\x51\x03" + struct.pack(">I", microseconds)[1:]


def text(kind, words):
    """A text meta event of `kind` (0x03: a track's name)."""
    raw = words.encode()
    return bytes([0xFF, kind]) + var_len(len(raw)) + raw
