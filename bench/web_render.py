#!/usr/bin/env python3
"""The page's offline render (WebAssembly in an audio worklet, headless Chromium) against
the native x64 renderer on the same phrases, in one run: the best of five of each, and
their ratio. A benchmark, not a test: the goal is at most 2x the native time.

  web_render.py SITE VARLO_RENDER MELODY_MID

Phrases: the melody (type 1, three voices, at its own length and tail) and eight notes
held for 10 s (every voice sounding throughout), both at 48 kHz."""
import os
import base64
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "midi"))
import page_test  # noqa: E402  (the page's server, browser and render call)
from smf import smf, track  # noqa: E402

RUNS = 5


def held_chord(path, seconds):
    """Eight notes from the start, let go after `seconds` less the 2 s tail."""
    keys = [48, 52, 55, 59, 62, 65, 69, 72]
    off = int((seconds - 2.0) * 960)  # 480 ppqn at 120 bpm: 960 pulses a second
    events = [(0, bytes([0x90, k, 100])) for k in keys] + [(off, bytes([0x80, k, 0])) for k in keys]
    with open(path, "wb") as f:
        f.write(smf(0, [track(events)], 480))


def best(run):
    times = []
    for _ in range(RUNS):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    site, render, melody = sys.argv[1:4]
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    server = page_test.serve(site)
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required"):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(300)
    print("core: " + next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?"))
    try:
        driver.get("http://127.0.0.1:%d/" % server.server_address[1])
        page_test.wait_for(driver, "return !!(window.varlo && window.varlo.ready)", "the page did not load")
        driver.execute_async_script("const done = arguments[0]; window.varlo.ready.then(() => done(true))")
        with tempfile.TemporaryDirectory() as folder:
            chord = os.path.join(folder, "chord.mid")
            held_chord(chord, 12.0)
            for name, midi, seconds in (("melody", melody, None), ("8 voices held", chord, 12.0)):
                data = open(midi, "rb").read()
                script = ("const [b, s, done] = arguments; const bytes = Uint8Array.from(atob(b), (c) => c.charCodeAt(0));"
                          "const t = performance.now(); window.varlo.render(bytes, s ? {seconds: s} : {})"
                          ".then((r) => done([performance.now() - t, r.left.length]), (e) => done([-1, String(e)]))")
                b64 = base64.b64encode(data).decode()
                inside = []

                def page():
                    ms, frames = driver.execute_async_script(script, b64, seconds)
                    if ms < 0:
                        raise SystemExit("render failed: " + frames)
                    inside.append((ms / 1000.0, frames))

                command = [render, "--midi", midi, "--rate", "48000", "-o", os.path.join(folder, "out.wav")]
                if seconds:
                    command += ["--seconds", str(seconds)]
                page_time = best(page)
                native_time = best(lambda: subprocess.run(command, check=True, capture_output=True))
                inner = min(t for t, _ in inside)
                frames = inside[0][1]
                print("%-14s %6.2f s of sound: page %.3f s (inside the page %.3f s), native %.3f s: %.2fx the native time"
                      % (name, frames / 48000.0, page_time, inner, native_time, inner / native_time))
    finally:
        driver.quit()
        server.shutdown()


if __name__ == "__main__":
    main()
