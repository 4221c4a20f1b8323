// The page: the keyboard, Web MIDI, the presets and controls (from the instrument's own
// tables, read from its WebAssembly module), the scopes, the MIDI file player and the
// recorder, and the test interface window.varlo (docs/web.md).
"use strict";

const $ = (id) => document.getElementById(id);

// The controls' names, ranges, units, choices, texts and groups (the plug-ins' window's
// groups, in its order) all come from the module.
let groupNames = [];       // the groups' names, in the order shown

// The computer keys: the bottom letter row plays the white keys from C, the row above
// the black ones (by position, whatever the keyboard's layout).
const KEY_CODES = { KeyA: 0, KeyW: 1, KeyS: 2, KeyE: 3, KeyD: 4, KeyF: 5, KeyT: 6, KeyG: 7, KeyY: 8, KeyH: 9, KeyU: 10, KeyJ: 11, KeyK: 12, KeyO: 13, KeyL: 14, KeyP: 15, Semicolon: 16, Quote: 17 };

let wasmBytes = null;      // the module's bytes, handed to every worklet
let tables = null;         // the module's exports on the page's own thread: tables, file checks
let controls = [];         // [{symbol, name, unit, choices, comment, minimum, maximum, fallback}]
let presets = [];          // [{symbol, label, comment}]
let audio = null;          // {context, node, analyser}
let starting = null;
let octave = 4;
const held = new Map();    // pointer or key -> MIDI key
let fileBytes = null;
let recorded = null;

function notice(text, bad) {
  const p = document.createElement("p");
  p.className = "notice" + (bad ? " bad" : "");
  p.textContent = text;
  $("notices").append(p);
  return p;
}

function cString(pointer) {
  const bytes = new Uint8Array(tables.memory.buffer, pointer);
  return new TextDecoder().decode(bytes.subarray(0, bytes.indexOf(0)));
}

async function loadModule() {
  const response = await fetch("varlo.wasm");
  if (!response.ok) throw new Error("varlo.wasm could not be loaded (" + response.status + ")");
  wasmBytes = await response.arrayBuffer();
  // The C library's few system calls answer ENOSYS (52), as in the worklet.
  const module = await WebAssembly.compile(wasmBytes);
  const imports = {};
  for (const { module: name, name: field, kind } of WebAssembly.Module.imports(module)) {
    if (kind === "function") (imports[name] ||= {})[field] = () => 52;
  }
  const instance = await WebAssembly.instantiate(module, imports);
  tables = instance.exports;
  tables._initialize();
  for (let c = 0; c < tables.varlo_control_count(); ++c) {
    const choices = cString(tables.varlo_control_choices(c));
    controls.push({
      index: c, symbol: cString(tables.varlo_control_symbol(c)), name: cString(tables.varlo_control_name(c)),
      unit: cString(tables.varlo_control_unit(c)), choices: choices ? choices.split("|") : null,
      comment: cString(tables.varlo_control_comment(c)), minimum: tables.varlo_control_minimum(c),
      maximum: tables.varlo_control_maximum(c), fallback: tables.varlo_control_default(c),
      group: tables.varlo_control_group(c),
    });
  }
  for (let g = 0; g < tables.varlo_group_count(); ++g) groupNames.push(cString(tables.varlo_group_name(g)));
  for (let i = 0; i < tables.varlo_preset_count(); ++i) {
    presets.push({ index: i, symbol: cString(tables.varlo_preset_symbol(i)), label: cString(tables.varlo_preset_label(i)), comment: cString(tables.varlo_preset_comment(i)) });
  }
}

// A MIDI file checked by the module's reader (the renderer's checks): its length with
// the tail, or an Error with the reason.
function checkFile(bytes) {
  const at = tables.varlo_file_buffer(bytes.length);
  if (!at) throw new Error("not a MIDI file that can be played: larger than 1 GB");
  new Uint8Array(tables.memory.buffer, at, bytes.length).set(bytes);
  if (!tables.varlo_file_load()) throw new Error(cString(tables.varlo_error()));
  return tables.varlo_file_seconds();
}

function presetIndex(name) {
  if (name === undefined || name === null || name === "" || name === "defaults") return -1;
  const p = presets.find((p) => p.symbol === name || p.label === name);
  if (!p) throw new Error("no preset \"" + name + "\" (there are " + presets.map((p) => p.symbol).join(", ") + ")");
  return p.index;
}

// ---- sound ----

function audioProblem() {
  if (!window.isSecureContext) return "The sound needs a secure page: open it as http://127.0.0.1:8080 (or over https), not by a network address.";
  if (!window.AudioContext || !window.AudioWorkletNode) return "This browser has no Web Audio with audio worklets: use a current Chromium or Firefox.";
  if (typeof WebAssembly !== "object") return "This browser has no WebAssembly: use a current Chromium or Firefox.";
  return null;
}

function currentSettings() {
  return controls.map((c) => [c.index, c.value ?? c.fallback]);
}

async function startAudio() {
  if (audio) {
    if (audio.context.state !== "running") await audio.context.resume();
    return audio;
  }
  if (starting) return starting;
  starting = (async () => {
    const problem = audioProblem();
    if (problem) throw new Error(problem);
    const context = new AudioContext({ latencyHint: "interactive" });
    await context.audioWorklet.addModule("worklet.js");
    const node = new AudioWorkletNode(context, "varlo", {
      numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
      processorOptions: { wasm: wasmBytes, preset: -1, settings: currentSettings(), live: true },
    });
    const ready = new Promise((resolve, reject) => {
      node.port.onmessage = (e) => {
        if (e.data.type === "ready") resolve();
        else if (e.data.type === "error") reject(new Error(e.data.text));
      };
    });
    node.onprocessorerror = () => notice("The instrument stopped with an error; reload the page.", true);
    await ready;
    node.port.onmessage = (e) => fromWorklet(e.data);
    const analyser = context.createAnalyser();
    analyser.fftSize = 8192;
    analyser.smoothingTimeConstant = 0;
    node.connect(analyser);
    analyser.connect(context.destination);
    audio = { context, node, analyser, timeData: new Float32Array(analyser.fftSize), freqData: new Uint8Array(analyser.frequencyBinCount) };
    if (context.state !== "running") {
      const n = notice("The browser holds the sound until you click or press a key on the page.");
      const go = () => context.resume().then(() => n.remove());
      document.addEventListener("pointerdown", go, { once: true });
      document.addEventListener("keydown", go, { once: true });
    }
    $("start").textContent = "Sound on";
    $("start").disabled = true;
    showLatency();
    requestAnimationFrame(draw);
    return audio;
  })();
  try {
    return await starting;
  } catch (e) {
    starting = null;
    throw e;
  }
}

function send(message) {
  if (audio) audio.node.port.postMessage(message);
}

function midi(data) {
  if (audio) { send({ type: "midi", data }); return; }
  startAudio().then(() => send({ type: "midi", data }), (e) => showAudioError(e));
}

function showAudioError(e) {
  if (!document.querySelector(".notice.audio")) notice(e.message, true).classList.add("audio");
}

function fromWorklet(m) {
  switch (m.type) {
    case "status":
      $("voices").textContent = "voices: " + m.voices + (m.resets ? " (strings reset: " + m.resets + ")" : "");
      if (!m.playing && $("file-stop").dataset.playing === "1") fileStopped();
      if (m.playing) $("file-name").textContent = fileLabel() + " — " + m.position.toFixed(1) + " s";
      break;
    case "audio":
      if (recorded) recorded.push([m.left, m.right]);
      break;
    case "error":
      notice(m.text, true);
      break;
  }
}

function showLatency() {
  const c = audio.context;
  const base = c.baseLatency || 128 / c.sampleRate;
  const output = c.outputLatency || 0;
  $("latency").textContent = "latency: " + ((base + output) * 1000).toFixed(1) + " ms" +
    " (block " + (base * 1000).toFixed(1) + " ms" + (output ? ", output " + (output * 1000).toFixed(1) + " ms" : "") + ", " + c.sampleRate + " Hz)";
  setTimeout(showLatency, 2000);
}

// The peak of the live output over the last 100 ms.
function level() {
  if (!audio) return 0;
  const a = audio.analyser;
  a.getFloatTimeDomainData(audio.timeData);
  const n = Math.min(audio.timeData.length, Math.round(audio.context.sampleRate * 0.1));
  let peak = 0;
  for (let i = audio.timeData.length - n; i < audio.timeData.length; ++i) peak = Math.max(peak, Math.abs(audio.timeData[i]));
  return peak;
}

// ---- the scopes ----

function draw() {
  const spectrogram = $("spectrogram"), waveform = $("waveform");
  const a = audio.analyser;
  a.getByteFrequencyData(audio.freqData);
  a.getFloatTimeDomainData(audio.timeData);
  const s = spectrogram.getContext("2d");
  // One column a frame, scrolling left; the frequency axis logarithmic from 40 Hz.
  s.drawImage(spectrogram, -2, 0);
  const h = spectrogram.height, nyquist = audio.context.sampleRate / 2, bins = audio.freqData.length;
  for (let y = 0; y < h; ++y) {
    const f = 40 * Math.pow(nyquist / 40, (h - 1 - y) / (h - 1));
    const v = audio.freqData[Math.min(bins - 1, Math.round((f / nyquist) * bins))] / 255;
    s.fillStyle = "rgb(" + Math.round(255 * Math.min(1, v * 1.6)) + "," + Math.round(200 * v * v) + "," + Math.round(90 * v) + ")";
    s.fillRect(spectrogram.width - 2, y, 2, 1);
  }
  const w = waveform.getContext("2d");
  w.fillStyle = "#0c0d10";
  w.fillRect(0, 0, waveform.width, waveform.height);
  w.strokeStyle = "#e0a040";
  w.beginPath();
  const n = 2048, data = audio.timeData, from = data.length - n;
  for (let i = 0; i < n; ++i) {
    const x = (i / (n - 1)) * waveform.width, y = (0.5 - data[from + i] / 2) * waveform.height;
    if (i === 0) w.moveTo(x, y); else w.lineTo(x, y);
  }
  w.stroke();
  requestAnimationFrame(draw);
}

// ---- the keyboard ----

const NAMES = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"];
const BLACK = [false, true, false, true, false, false, true, false, true, false, true, false];

function noteOn(key, velocity = 100) {
  key = Math.max(0, Math.min(127, key | 0));
  midi([0x90, key, Math.max(1, Math.min(127, velocity | 0))]);
  const el = document.querySelector('.key[data-key="' + key + '"]');
  if (el) el.classList.add("down");
}
function noteOff(key) {
  key = Math.max(0, Math.min(127, key | 0));
  midi([0x80, key, 0]);
  const el = document.querySelector('.key[data-key="' + key + '"]');
  if (el) el.classList.remove("down");
}

function buildKeyboard() {
  const board = $("keyboard");
  board.textContent = "";
  const keys = document.createElement("div");
  keys.className = "keys";
  board.append(keys);
  const first = 36, last = 96; // C2 to C7
  const white = 36; // px
  let x = 0;
  for (let key = first; key <= last; ++key) {
    const el = document.createElement("div");
    const black = BLACK[key % 12];
    el.className = "key " + (black ? "black" : "white");
    el.dataset.key = key;
    el.style.left = (black ? x - white * 0.3 : x) + "px";
    el.style.width = (black ? white * 0.6 : white) + "px";
    if (key % 12 === 0) {
      const label = document.createElement("span");
      label.className = "label";
      label.textContent = "C" + (key / 12 - 1);
      el.append(label);
    }
    el.title = NAMES[key % 12] + (Math.floor(key / 12) - 1);
    if (!black) x += white;
    keys.append(el);
  }
  keys.style.width = x + "px";
  const keyAt = (e) => {
    const el = document.elementFromPoint(e.clientX, e.clientY);
    return el && el.classList.contains("key") ? Number(el.dataset.key) : null;
  };
  const velocityAt = (e, key) => {
    const el = document.querySelector('.key[data-key="' + key + '"]');
    const r = el.getBoundingClientRect();
    return Math.round(40 + 87 * Math.min(1, Math.max(0, (e.clientY - r.top) / r.height)));
  };
  board.addEventListener("pointerdown", (e) => {
    const key = keyAt(e);
    if (key === null) return;
    e.preventDefault();
    board.setPointerCapture(e.pointerId);
    held.set("p" + e.pointerId, key);
    noteOn(key, velocityAt(e, key));
  });
  board.addEventListener("pointermove", (e) => {
    const id = "p" + e.pointerId;
    if (!held.has(id)) return;
    const key = keyAt(e);
    if (key === null || key === held.get(id)) return;
    noteOff(held.get(id));
    held.set(id, key);
    noteOn(key, velocityAt(e, key));
  });
  const up = (e) => {
    const id = "p" + e.pointerId;
    if (!held.has(id)) return;
    noteOff(held.get(id));
    held.delete(id);
  };
  board.addEventListener("pointerup", up);
  board.addEventListener("pointercancel", up);
  // Middle C in view.
  board.scrollLeft = (60 - first) / 12 * 7 * white - board.clientWidth / 3;
}

function setOctave(o) {
  octave = Math.max(0, Math.min(8, o));
  $("octave").textContent = octave;
}

function keyboardKeys() {
  document.addEventListener("keydown", (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target;
    if (t && (t.tagName === "INPUT" && t.type !== "range" || t.tagName === "SELECT" || t.tagName === "TEXTAREA")) return;
    if (e.code === "KeyZ") { if (!e.repeat) setOctave(octave - 1); e.preventDefault(); return; }
    if (e.code === "KeyX") { if (!e.repeat) setOctave(octave + 1); e.preventDefault(); return; }
    if (!(e.code in KEY_CODES)) return;
    e.preventDefault();
    if (e.repeat || held.has(e.code)) return;
    const key = 12 * (octave + 1) + KEY_CODES[e.code];
    if (key > 127) return;
    held.set(e.code, key);
    noteOn(key, 100);
  });
  document.addEventListener("keyup", (e) => {
    if (!held.has(e.code)) return;
    noteOff(held.get(e.code));
    held.delete(e.code);
  });
  window.addEventListener("blur", () => {
    for (const [id, key] of held) if (!id.startsWith("p")) { noteOff(key); held.delete(id); }
  });
}

// ---- Web MIDI ----

async function webMidi() {
  const status = $("midi-status");
  if (!navigator.requestMIDIAccess) {
    status.textContent = "Web MIDI: not offered by this browser (Chromium has it; Firefox asks for a site permission).";
    return;
  }
  try {
    const access = await navigator.requestMIDIAccess({ sysex: false });
    const listen = () => {
      const names = [];
      for (const input of access.inputs.values()) {
        input.onmidimessage = (e) => {
          const d = e.data;
          if (d.length >= 1 && d.length <= 3 && d[0] >= 0x80 && d[0] < 0xF0) midi(Array.from(d));
        };
        names.push(input.name);
      }
      status.textContent = names.length ? "MIDI in: " + names.join(", ") : "Web MIDI: no input connected (plug one in; MPE keyboards play per note).";
    };
    access.onstatechange = listen;
    listen();
  } catch (e) {
    status.textContent = "Web MIDI: not allowed here (" + (e.message || e.name) + ").";
  }
}

// ---- presets and controls ----

function formatValue(c, v) {
  if (c.choices) return c.choices[Math.round(v)] ?? String(v);
  const span = Math.abs(c.maximum - c.minimum);
  const digits = span > 200 ? 0 : span > 20 ? 1 : 2;
  return v.toFixed(digits) + (c.unit ? " " + c.unit : "");
}

function showValue(c) {
  if (c.choices) c.input.value = String(Math.round(c.value));
  else c.input.value = String(c.value);
  if (c.output) c.output.textContent = formatValue(c, c.value);
}

function buildControls() {
  const host = $("controls");
  const groups = groupNames.map((name, g) => [name.charAt(0).toUpperCase() + name.slice(1), controls.filter((c) => c.group === g).map((c) => c.symbol)]);
  for (const [title, symbols] of groups) {
    const set = document.createElement("fieldset");
    const legend = document.createElement("legend");
    legend.textContent = title;
    set.append(legend);
    for (const symbol of symbols) {
      const c = controls.find((c) => c.symbol === symbol);
      c.value = c.fallback;
      const row = document.createElement("div");
      row.className = "control";
      row.title = c.comment;
      const label = document.createElement("label");
      label.textContent = c.name;
      label.htmlFor = "c-" + c.symbol;
      row.append(label);
      if (c.choices) {
        const select = document.createElement("select");
        c.choices.forEach((text, i) => select.append(new Option(text, String(i))));
        select.id = "c-" + c.symbol;
        select.addEventListener("change", () => setControl(c, Number(select.value)));
        c.input = select;
        row.append(select);
      } else {
        const range = document.createElement("input");
        range.type = "range";
        range.id = "c-" + c.symbol;
        range.min = c.minimum;
        range.max = c.maximum;
        range.step = (c.maximum - c.minimum) / 1000;
        range.addEventListener("input", () => setControl(c, Number(range.value)));
        const output = document.createElement("output");
        c.input = range;
        c.output = output;
        row.append(range, output);
        output.addEventListener("dblclick", () => setControl(c, c.fallback, true));
      }
      showValue(c);
      set.append(row);
    }
    host.append(set);
  }
  const select = $("preset");
  select.append(new Option("Defaults", "-1"));
  for (const p of presets) {
    const o = new Option(p.label, String(p.index));
    o.title = p.comment;
    select.append(o);
  }
  select.addEventListener("change", () => applyPreset(Number(select.value)));
}

function setControl(c, value, show) {
  c.value = value;
  send({ type: "set", control: c.index, value });
  if (c.output) c.output.textContent = formatValue(c, value);
  if (show) showValue(c);
}

// A preset's values, as the instrument applies them: every control to its default, then
// the preset's own (read back from the page's instance, which applies the same table).
function applyPreset(index) {
  tables.varlo_open(48000);
  tables.varlo_apply_preset(index);
  for (const c of controls) {
    c.value = tables.varlo_get(c.index);
    showValue(c);
  }
  send({ type: "preset", index });
}

// ---- files: play, render, record ----

function fileLabel() {
  return $("file-name").dataset.name || "file";
}

async function takeFile(file) {
  const status = $("file-status");
  status.className = "";
  status.textContent = "";
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
    const seconds = checkFile(bytes);
    fileBytes = bytes;
    $("file-name").dataset.name = file.name;
    $("file-name").textContent = file.name + " — " + seconds.toFixed(1) + " s";
    status.textContent = "Ready: " + tables.varlo_file_messages() + " MIDI messages.";
    for (const id of ["file-play", "file-render"]) $(id).disabled = false;
    if (audio) send({ type: "file", bytes: bytes.slice().buffer });
  } catch (e) {
    status.className = "bad";
    status.textContent = file.name + ": " + e.message;
  }
}

async function playFile() {
  try {
    await startAudio();
  } catch (e) {
    showAudioError(e);
    return;
  }
  send({ type: "file", bytes: fileBytes.slice().buffer });
  send({ type: "play", on: true });
  $("file-stop").disabled = false;
  $("file-stop").dataset.playing = "1";
}

function fileStopped() {
  $("file-stop").disabled = true;
  $("file-stop").dataset.playing = "0";
  $("file-name").textContent = fileLabel();
}

function wav(left, right, rate) {
  const frames = left.length, bytes = 44 + frames * 8;
  const view = new DataView(new ArrayBuffer(bytes));
  const text = (at, s) => { for (let i = 0; i < s.length; ++i) view.setUint8(at + i, s.charCodeAt(i)); };
  text(0, "RIFF"); view.setUint32(4, bytes - 8, true); text(8, "WAVE");
  text(12, "fmt "); view.setUint32(16, 16, true); view.setUint16(20, 3, true); view.setUint16(22, 2, true);
  view.setUint32(24, rate, true); view.setUint32(28, rate * 8, true); view.setUint16(32, 8, true); view.setUint16(34, 32, true);
  text(36, "data"); view.setUint32(40, frames * 8, true);
  for (let i = 0, at = 44; i < frames; ++i, at += 8) {
    view.setFloat32(at, left[i], true);
    view.setFloat32(at + 4, right[i], true);
  }
  return new Blob([view.buffer], { type: "audio/wav" });
}

function download(blob, name) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

async function renderFile() {
  const status = $("file-status");
  const button = $("file-render");
  button.disabled = true;
  status.className = "";
  status.textContent = "Rendering…";
  try {
    const preset = Number($("preset").value);
    const started = performance.now();
    const { left, right } = await render(fileBytes, { rate: 48000, preset: preset >= 0 ? presets[preset].symbol : undefined, settings: currentSettings() });
    status.textContent = "Rendered " + (left.length / 48000).toFixed(1) + " s in " + ((performance.now() - started) / 1000).toFixed(1) + " s.";
    download(wav(left, right, 48000), fileLabel().replace(/\.midi?$/i, "") + ".wav");
  } catch (e) {
    status.className = "bad";
    status.textContent = e.message;
  }
  button.disabled = false;
}

async function toggleRecord() {
  const button = $("record");
  if (!recorded) {
    try {
      await startAudio();
    } catch (e) {
      showAudioError(e);
      return;
    }
    recorded = [];
    send({ type: "record", on: true });
    button.textContent = "Stop and save";
    button.classList.add("on");
    return;
  }
  send({ type: "record", on: false });
  // The last batch arrives after the stop.
  await new Promise((r) => setTimeout(r, 200));
  const parts = recorded;
  recorded = null;
  button.textContent = "Record";
  button.classList.remove("on");
  const frames = parts.reduce((n, [l]) => n + l.length, 0);
  const left = new Float32Array(frames), right = new Float32Array(frames);
  let at = 0;
  for (const [l, r] of parts) { left.set(l, at); right.set(r, at); at += l.length; }
  if (frames === 0) { $("file-status").textContent = "Nothing was recorded."; return; }
  download(wav(left, right, audio.context.sampleRate), "varlo-recording.wav");
}

function fileInputs() {
  const drop = $("drop");
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    if (e.dataTransfer.files.length) takeFile(e.dataTransfer.files[0]);
  });
  $("file").addEventListener("change", (e) => { if (e.target.files.length) takeFile(e.target.files[0]); });
  $("file-play").addEventListener("click", playFile);
  $("file-stop").addEventListener("click", () => { send({ type: "play", on: false }); fileStopped(); });
  $("file-render").addEventListener("click", renderFile);
  $("record").addEventListener("click", toggleRecord);
}

// ---- offline rendering: the test interface and the load figure ----

// Renders `midi` through an OfflineAudioContext and the same processor as the live page.
// {seconds (default: the file's length and a 2 s tail), rate (48000), preset (symbol or
// label; default: the defaults), settings ([[control, value]] after the preset)}.
async function render(midi, options = {}) {
  await window.varlo.ready;
  const bytes = midi instanceof Uint8Array ? midi : new Uint8Array(midi);
  const fileSeconds = checkFile(bytes);
  const rate = options.rate ?? 48000;
  const seconds = options.seconds ?? fileSeconds;
  if (!(seconds > 0 && seconds <= 3600)) throw new Error("seconds: from above 0 to 3600");
  const preset = presetIndex(options.preset);
  const frames = Math.max(1, Math.round(seconds * rate));
  const context = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate: rate });
  await context.audioWorklet.addModule("worklet.js");
  const node = new AudioWorkletNode(context, "varlo", {
    numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2],
    processorOptions: { wasm: wasmBytes, preset, settings: options.settings || [], midi: bytes.slice().buffer, live: false },
  });
  let failure = null;
  node.port.onmessage = (e) => { if (e.data.type === "error") failure = e.data.text; };
  node.connect(context.destination);
  const buffer = await context.startRendering();
  if (failure) throw new Error(failure);
  return { left: buffer.getChannelData(0), right: buffer.getChannelData(1) };
}

// Eight notes held for 4 s, rendered offline: the render's time over the sound's.
async function measureLoad() {
  const rate = 48000, seconds = 4;
  const track = [0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20];
  const keys = [48, 52, 55, 59, 62, 65, 69, 72];
  for (const k of keys) track.push(0x00, 0x90, k, 100);
  track.push(0x83, 0x60 * 0 + 0x60, 0x80, keys[0], 0); // 480 pulses later (1 s), one note off
  track.push(0x00, 0x90, keys[0], 100, 0x00, 0xff, 0x2f, 0x00);
  const length = track.length;
  const file = new Uint8Array([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xe0, 0x4d, 0x54, 0x72, 0x6b, 0, 0, length >> 8, length & 255, ...track]);
  const started = performance.now();
  await render(file, { rate, seconds });
  const took = (performance.now() - started) / 1000;
  $("load").textContent = "load at 8 voices: " + Math.round((100 * took) / seconds) + " % of real time";
  return took / seconds;
}

window.varlo = {
  render,
  noteOn: (key, velocity) => noteOn(key, velocity),
  noteOff: (key) => noteOff(key),
  level,
  measureLoad,
  start: () => startAudio(),
  ready: null,
};

async function main() {
  const problem = audioProblem();
  if (problem) notice(problem, true);
  let resolveReady, rejectReady;
  window.varlo.ready = new Promise((a, b) => { resolveReady = a; rejectReady = b; });
  try {
    await loadModule();
  } catch (e) {
    notice("The instrument could not be loaded: " + e.message, true);
    rejectReady(e);
    return;
  }
  buildControls();
  buildKeyboard();
  keyboardKeys();
  fileInputs();
  $("octave-down").addEventListener("click", () => setOctave(octave - 1));
  $("octave-up").addEventListener("click", () => setOctave(octave + 1));
  $("start").addEventListener("click", () => startAudio().catch(showAudioError));
  resolveReady();
  webMidi();
  if (!problem) {
    // Started at once where the browser lets a page play; else at the first click or key.
    startAudio().catch(showAudioError);
    setTimeout(() => measureLoad().catch(() => {}), 1500);
  }
}

main();
