// The audio worklet: the instrument's WebAssembly module renders every block. The same
// processor plays live (the page's keys, Web MIDI, the file player) and renders offline
// (window.varlo.render through an OfflineAudioContext).
//
// processorOptions: { wasm: ArrayBuffer, preset: index or -1, settings: [[control, value]],
//                     midi: ArrayBuffer (played from the first frame), live: true|false }
// Messages in:  {type: "midi", data: [status, data1, data2]}, {type: "set", control, value},
//               {type: "preset", index}, {type: "file", bytes}, {type: "play", on},
//               {type: "record", on}
// Messages out: {type: "ready"}, {type: "error", text}, {type: "file", ok, text, seconds},
//               {type: "status", voices, playing, position, resets}, {type: "audio", left, right}

// The C library's few system calls (writes to stderr on a failed assertion, closing and
// seeking its streams) have no system here: each answers ENOSYS (52), as WASI would for a
// call it does not offer.
function systemStubs(module) {
  const imports = {};
  for (const { module: name, name: field, kind } of WebAssembly.Module.imports(module)) {
    if (kind !== "function") continue;
    (imports[name] ||= {})[field] = () => 52;
  }
  return imports;
}

class VarloProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions || {};
    this.live = o.live !== false;
    this.failed = false;
    this.recording = false;
    this.blocks = 0;
    try {
      const module = new WebAssembly.Module(o.wasm);
      this.x = new WebAssembly.Instance(module, systemStubs(module)).exports;
      this.x._initialize();
      if (!this.x.varlo_open(sampleRate)) throw new Error(this.text(this.x.varlo_error()));
      this.x.varlo_apply_preset(o.preset ?? -1);
      for (const [control, value] of o.settings || []) this.x.varlo_set(control, value);
      if (o.midi && !this.loadFile(o.midi, true)) throw new Error(this.text(this.x.varlo_error()));
    } catch (e) {
      this.failed = true;
      this.port.postMessage({ type: "error", text: String(e.message || e) });
      return;
    }
    this.port.onmessage = (e) => this.message(e.data);
    this.port.postMessage({ type: "ready" });
  }

  // A NUL-terminated string of the module's (ASCII: its messages); the worklet's scope
  // has no TextDecoder in every browser.
  text(pointer) {
    const bytes = new Uint8Array(this.x.memory.buffer, pointer);
    let s = "";
    for (let i = 0; bytes[i] !== 0 && i < bytes.length; ++i) s += String.fromCharCode(bytes[i]);
    return s;
  }

  loadFile(buffer, play) {
    const bytes = new Uint8Array(buffer);
    const at = this.x.varlo_file_buffer(bytes.length);
    if (!at) return false;
    new Uint8Array(this.x.memory.buffer, at, bytes.length).set(bytes);
    if (!this.x.varlo_file_load()) return false;
    if (play) this.x.varlo_file_play(1);
    return true;
  }

  message(m) {
    const x = this.x;
    switch (m.type) {
      case "midi": {
        const d = m.data;
        x.varlo_midi(d.length, d[0] | 0, d[1] | 0, d[2] | 0);
        break;
      }
      case "set": x.varlo_set(m.control, m.value); break;
      case "preset": x.varlo_apply_preset(m.index); break;
      case "file": {
        const ok = this.loadFile(m.bytes, false);
        this.port.postMessage({ type: "file", ok, text: ok ? "" : this.text(x.varlo_error()), seconds: x.varlo_file_seconds() });
        break;
      }
      case "play": x.varlo_file_play(m.on ? 1 : 0); break;
      case "record": this.recording = !!m.on; this.flush(); break;
    }
  }

  // Recorded blocks go to the page in batches of 32 (85 ms at 48 kHz).
  flush() {
    if (!this.pending || this.pendingFrames === 0) return;
    const left = new Float32Array(this.pendingFrames), right = new Float32Array(this.pendingFrames);
    let at = 0;
    for (const [l, r] of this.pending) {
      left.set(l, at);
      right.set(r, at);
      at += l.length;
    }
    this.pending = [];
    this.pendingFrames = 0;
    this.port.postMessage({ type: "audio", left, right }, [left.buffer, right.buffer]);
  }

  process(inputs, outputs) {
    if (this.failed) return false;
    const out = outputs[0];
    const frames = out[0].length;
    const x = this.x;
    x.varlo_process(frames);
    // Views made once (and again only when the module's memory grows, which replaces its
    // buffer): nothing is made for a block but what recording keeps.
    const memory = x.memory.buffer;
    if (this.memory !== memory || this.frames !== frames) {
      this.memory = memory;
      this.frames = frames;
      this.left = new Float32Array(memory, x.varlo_left(), frames);
      this.right = new Float32Array(memory, x.varlo_right(), frames);
    }
    const left = this.left, right = this.right;
    out[0].set(left);
    if (out.length > 1) out[1].set(right);
    if (!this.live) return true;
    if (this.recording) {
      if (!this.pending) { this.pending = []; this.pendingFrames = 0; }
      this.pending.push([left.slice(), right.slice()]);
      this.pendingFrames += frames;
      if (this.pending.length >= 32) this.flush();
    }
    if (++this.blocks % 16 === 0) {
      this.port.postMessage({
        type: "status", voices: x.varlo_active_voices(), playing: !!x.varlo_file_playing(),
        position: x.varlo_file_position(), resets: x.varlo_resets(),
      });
    }
    return true;
  }
}

registerProcessor("varlo", VarloProcessor);
