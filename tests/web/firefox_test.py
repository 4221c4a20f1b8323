#!/usr/bin/env python3
"""The page in headless Firefox: its offline render of a MIDI file equals varlo-render's
float WAV sample for sample, on the defaults and on a preset. There is no WebDriver for
Firefox in Debian, so Firefox is driven by its own headless screenshot mode: it opens a
check page of ours that holds the page in a frame, renders through window.varlo, and
posts the samples back; the check page's load event (which the screenshot waits for)
waits on a request that this server answers only once the samples have come.

  firefox_test.py SITE VARLO_RENDER MIDI_FILE

Exit 77 (skipped) when the site has not been built or Firefox is not installed."""
import base64
import functools
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import page_test  # noqa: E402  (the float WAV reader, the native render and the comparison)

SECONDS = 3.0
PRESETS = (None, "detache")

CHECK = """<!doctype html><meta charset="utf-8"><body>
<iframe id="page" src="/index.html" style="width:1000px;height:600px"></iframe>
<script>
const frame = document.getElementById("page");
const pack = (f) => {
  const u = new Uint8Array(f.buffer, f.byteOffset, f.byteLength);
  let s = "";
  for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode.apply(null, u.subarray(i, i + 32768));
  return btoa(s);
};
frame.addEventListener("load", async () => {
  const result = { renders: [] };
  try {
    const varlo = frame.contentWindow.varlo;
    await varlo.ready;
    result.controls = frame.contentDocument.querySelectorAll("#controls .control").length;
    const midi = new Uint8Array(await (await fetch("/phrase.mid")).arrayBuffer());
    for (const preset of PRESETS) {
      const r = await varlo.render(midi, { seconds: SECONDS, rate: 48000, preset: preset || undefined });
      result.renders.push({ preset, left: pack(r.left), right: pack(r.right) });
    }
  } catch (e) {
    result.error = String(e.message || e);
  }
  await fetch("/result", { method: "POST", body: JSON.stringify(result) });
});
</script>
<img src="/wait" alt="">
"""


def main():
    site, render, midi = sys.argv[1:4]
    firefox = shutil.which("firefox-esr") or shutil.which("firefox")
    if not os.path.exists(os.path.join(site, "varlo.wasm")):
        print("skipped: no %s/varlo.wasm (cmake --preset wasm && cmake --build build/wasm)" % site)
        return 77
    if firefox is None:
        print("skipped: Firefox is not installed (firefox-esr)")
        return 77
    check = CHECK.replace("PRESETS", json.dumps([p or "" for p in PRESETS])).replace("SECONDS", str(SECONDS)).encode()
    came = threading.Event()
    result = {}

    class Handler(page_test.QuietHandler):
        def reply(self, body, kind="text/html"):
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/check.html":
                return self.reply(check)
            if self.path == "/phrase.mid":
                return self.reply(open(midi, "rb").read(), "audio/midi")
            if self.path == "/wait":
                came.wait(120)
                self.send_response(204)
                self.end_headers()
                return None
            return super().do_GET()

        def do_POST(self):
            result.update(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            came.set()
            self.send_response(204)
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=site))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/check.html" % server.server_address[1]
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, HOME=folder, MOZ_HEADLESS="1")
        run = subprocess.run([firefox, "--headless", "--no-remote", "--profile", folder, "--screenshot",
                              os.path.join(folder, "shot.png"), url], env=env, capture_output=True, text=True, timeout=180)
        server.shutdown()
        if not came.is_set():
            page_test.fail("Firefox posted no result (exit %d): %s" % (run.returncode, run.stderr.strip()[-500:]))
        if "error" in result:
            page_test.fail("the page in Firefox: " + result["error"])
        if not result.get("controls"):
            page_test.fail("the page in Firefox built no controls")
        print("Firefox: the page built %d controls" % result["controls"])
        for r in result["renders"]:
            unpack = lambda s: list(struct.unpack("<%df" % (len(base64.b64decode(s)) // 4), base64.b64decode(s)))
            preset = r["preset"] or None
            page = (unpack(r["left"]), unpack(r["right"]))
            page_test.compare("Firefox, %s, %g s" % (preset or "defaults", SECONDS), page,
                              page_test.native(render, midi, preset, SECONDS, folder))
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
