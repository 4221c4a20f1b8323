#!/usr/bin/env python3
"""The page in headless Chromium: it loads without a console error or warning; its
offline render of a MIDI file equals varlo-render's float WAV sample for sample (on the
defaults and on a preset); a live note sounds; the computer keyboard plays; a bad MIDI
file gets a clear message on the page and nothing else breaks.

  page_test.py SITE VARLO_RENDER MELODY_MID SCALE_MID [--screenshot PNG]

The melody (type 1) is rendered past both of its tempo changes on the defaults and for
3 s on a preset; the scale (type 0, running status) for 3 s on the defaults; a file made
here to lean on the tempo map (tempo changes and time signatures at odd pulses, events of
three tracks at the same pulses) for 6 s on another preset.

Exit 77 (skipped) when the site has not been built (cmake --preset wasm)."""
import argparse
import base64
import functools
import http.server
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "midi"))
from smf import smf, tempo, track  # noqa: E402

RATE = 48000


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(site):
    handler = functools.partial(QuietHandler, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def read_float_wav(path):
    """The two channels of a 32-bit float WAV, as lists of floats."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        fail(path + ": not a WAV file")
    at, fmt, frames = 12, None, None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if kind == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif kind == b"data":
            frames = body
        at += 8 + size + (size & 1)
    if fmt is None or frames is None or fmt[0] not in (3, 0xFFFE) or fmt[1] != 2 or fmt[5] != 32:
        fail(path + ": not a stereo 32-bit float WAV (%r)" % (fmt,))
    samples = struct.unpack("<%df" % (len(frames) // 4), frames)
    return list(samples[0::2]), list(samples[1::2])


def write_tempo_map_file(path):
    """A type 1 file that leans on the tempo map: 384 pulses a quarter, tempo changes and
    time signatures (each starts a segment of the map) at odd pulses, events of the other
    tracks at the same pulses as they and as each other (the earlier track first)."""
    signature = b"\xff\x58\x04\x03\x02\x18\x08"
    conductor = [(0, signature), (0, tempo(600000)), (1000, tempo(433333)), (1777, signature), (2500, tempo(700001)),
                 (3001, signature), (3001, tempo(523456))]
    melody = [(0, b"\x90\x39\x64"), (1000, b"\x80\x39\x00"), (1000, b"\x90\x3e\x50"), (1777, b"\xb0\x01\x7f"),
              (2500, b"\x90\x45\x78"), (2600, b"\x80\x3e\x00"), (3001, b"\xe0\x00\x50"), (3300, b"\x80\x45\x00")]
    chord = [(1000, b"\x90\x42\x5a"), (1777, b"\x90\x32\x46"), (2500, b"\x80\x42\x00"), (3001, b"\x90\x4c\x40"),
             (3300, b"\x80\x32\x00"), (3300, b"\x80\x4c\x00")]
    with open(path, "wb") as f:
        f.write(smf(1, [track(conductor), track(melody), track(chord)], 384))


def native(render, midi, preset, seconds, folder):
    out = os.path.join(folder, "native.wav")
    command = [render, "--midi", midi, "--rate", str(RATE), "--seconds", str(seconds), "-o", out]
    if preset:
        command += ["--preset", preset]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        fail("varlo-render failed: " + result.stderr.strip())
    return read_float_wav(out)


PAGE_RENDER = """
const [b64, options, done] = arguments;
const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
const pack = (f) => {
  const u = new Uint8Array(f.buffer, f.byteOffset, f.byteLength);
  let s = "";
  for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode.apply(null, u.subarray(i, i + 32768));
  return btoa(s);
};
window.varlo.ready.then(() => window.varlo.render(bytes, options))
  .then((r) => done({ left: pack(r.left), right: pack(r.right) }), (e) => done({ error: String(e.message || e) }));
"""


def page_render(driver, midi_bytes, preset, seconds):
    options = {"seconds": seconds, "rate": RATE}
    if preset:
        options["preset"] = preset
    r = driver.execute_async_script(PAGE_RENDER, base64.b64encode(midi_bytes).decode(), options)
    if "error" in r:
        fail("window.varlo.render failed: " + r["error"])
    unpack = lambda s: list(struct.unpack("<%df" % (len(base64.b64decode(s)) // 4), base64.b64decode(s)))
    return unpack(r["left"]), unpack(r["right"])


def compare(name, page, ref):
    for channel, a, b in (("left", page[0], ref[0]), ("right", page[1], ref[1])):
        if len(a) != len(b):
            fail("%s %s: the page rendered %d frames, varlo-render %d" % (name, channel, len(a), len(b)))
        for i, (x, y) in enumerate(zip(a, b)):
            if struct.pack("<f", x) != struct.pack("<f", y):
                fail("%s %s: frame %d is %r on the page, %r from varlo-render" % (name, channel, i, x, y))
        if not any(a):
            fail("%s %s: silent" % (name, channel))
    print("same samples: %s (%d frames, both channels)" % (name, len(page[0])))


def wait_for(driver, script, what, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.05)
    fail(what)


def console_problems(driver):
    return [e for e in driver.get_log("browser") if e.get("level") in ("SEVERE", "WARNING")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("site")
    parser.add_argument("render")
    parser.add_argument("melody")
    parser.add_argument("scale")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.site, "varlo.wasm")):
        print("skipped: no %s/varlo.wasm (cmake --preset wasm && cmake --build build/wasm)" % args.site)
        return 77
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains

    server = serve(args.site)
    url = "http://127.0.0.1:%d/" % server.server_address[1]
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required",
                 "--window-size=1200,1400", "--disable-dev-shm-usage"):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(120)
    try:
        driver.get(url)
        wait_for(driver, "return window.varlo && window.varlo.ready && document.querySelectorAll('#controls .control').length > 0",
                 "the page did not build its controls")
        presets = driver.execute_script("return Array.from(document.querySelectorAll('#preset option')).map(o => o.textContent)")
        if len(presets) < 2:
            fail("no presets listed: %r" % presets)
        wait_for(driver, "return document.getElementById('start').disabled", "the sound did not start")

        # The computer keyboard: 'A' plays C4 (octave 4) from silence.
        if driver.execute_script("return window.varlo.level()") != 0:
            fail("the page sounds before any key")
        body = driver.find_element("tag name", "body")
        ActionChains(driver).key_down("a", body).perform()
        wait_for(driver, "return document.querySelector('.key[data-key=\"60\"]').classList.contains('down')",
                 "the 'A' key did not press C4")
        wait_for(driver, "return window.varlo.level() > 0.001", "the 'A' key played no sound")
        ActionChains(driver).key_up("a", body).perform()
        wait_for(driver, "return !document.querySelector('.key[data-key=\"60\"]').classList.contains('down')",
                 "C4 stayed down after the key was let go")
        print("the computer keyboard plays")

        # A live note through the test interface, once the keyboard's note has died away.
        wait_for(driver, "return window.varlo.level() < 1e-4", "the keyboard's note did not fall quiet", timeout=15)
        driver.execute_script("window.varlo.noteOn(57, 100)")
        wait_for(driver, "return window.varlo.level() > 0.001", "noteOn(57, 100) gave no sound")
        driver.execute_script("window.varlo.noteOff(57)")
        print("a live note sounds: level %.3f" % driver.execute_script("return window.varlo.level()"))

        # Offline renders against the native renderer.
        with tempfile.TemporaryDirectory() as folder:
            tempo_map = os.path.join(folder, "tempo_map.mid")
            write_tempo_map_file(tempo_map)
            for midi, preset, seconds in ((args.melody, None, 10.0), (args.melody, "detache", 3.0), (args.scale, None, 3.0),
                                          (tempo_map, "legato", 6.0)):
                name = "%s, %s, %g s" % (os.path.basename(midi), preset or "defaults", seconds)
                page = page_render(driver, open(midi, "rb").read(), preset, seconds)
                compare(name, page, native(args.render, midi, preset, seconds, folder))

        # A bad MIDI file, dropped on the page: a clear message, nothing else broken.
        driver.execute_script("""
            const t = new DataTransfer();
            t.items.add(new File([new Uint8Array([77, 84, 104, 100, 0, 0, 0, 6, 0, 1, 0, 2])], 'broken.mid'));
            document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: t, bubbles: true }));""")
        message = wait_for(driver, "const s = document.getElementById('file-status');"
                           "return s.classList.contains('bad') && s.textContent", "a bad file got no message")
        if "broken.mid" not in message or "not a MIDI file" not in message:
            fail("unclear message for a bad file: %r" % message)
        print("a bad file: %s" % message)
        r = driver.execute_async_script("const done = arguments[0]; window.varlo.render(new Uint8Array([1, 2, 3]))"
                                        ".then(() => done('rendered'), (e) => done(String(e.message)))")
        if "not a MIDI file" not in r:
            fail("render() of a bad file: %r" % r)
        driver.execute_script("window.varlo.noteOn(64, 90)")
        wait_for(driver, "return window.varlo.level() > 0.001", "no sound after the bad file")
        driver.execute_script("window.varlo.noteOff(64)")
        wait_for(driver, "return document.getElementById('load').textContent.includes('%')", "no load figure", timeout=30)
        if args.screenshot:
            driver.execute_script("window.varlo.noteOn(55, 100); window.varlo.noteOn(62, 100);")
            time.sleep(1.5)
            driver.save_screenshot(args.screenshot)
            driver.execute_script("window.varlo.noteOff(55); window.varlo.noteOff(62);")
        problems = console_problems(driver)
        if problems:
            fail("the console has errors or warnings: %r" % problems)
        print("no console error or warning")
    finally:
        driver.quit()
        server.shutdown()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
