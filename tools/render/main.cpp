// varlo-render: renders a patch through a module file, as a host would, to a WAV file
// and, if asked, a picture of it. Every failure is one line on stderr and exit code 2.
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/module_file.h"
#include "tools/render/audio_file.h"
#include "tools/render/error.h"
#ifdef VARLO_RENDER_MIDI
#include "tools/render/instrument_render.h"
#endif
#include "tools/render/interrupt.h"
#include "tools/render/options.h"
#include "tools/render/patch.h"
#include "tools/render/plot.h"
#include "tools/render/progress.h"
#include "tools/render/render.h"
#include "tools/render/replacing_file.h"

using namespace render;

namespace {

std::string besideThisProgram(const std::string& name) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return name;
    std::string path(self, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + name;
}

// True when `a` and `b` name one file: the same inode, or the same place for files that
// do not exist yet.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code error;
    const auto ca = std::filesystem::weakly_canonical(a, error);
    if (error) return false;
    const auto cb = std::filesystem::weakly_canonical(b, error);
    return !error && ca == cb;
}

void listPins(const std::vector<PinInfo>& pins) {
    printf("%-5s %-9s %-6s %s\n", "pin", "name", "dir", "default (V)");
    for (size_t i = 0; i < pins.size(); ++i) {
        printf("%-5zu %-9s %-6s %s\n", i, pins[i].name.c_str(), pins[i].output ? "out" : "in",
               pins[i].output ? "-" : pins[i].default_text.c_str());
    }
}

// The render's sound to the WAV file (and its picture), both put in place together.
void writeOutputs(const Options& o, int64_t frames, const std::vector<std::string>& channels,
                  const std::vector<std::string>& inputs, const char* gain_hint,
                  const std::function<void(const BlockSink&, const ProgressSink&)>& render) {
    // Nothing the render reads may be what it writes.
    for (const std::string& output : {o.output, o.plot}) {
        if (output.empty()) continue;
        for (const std::string& input : inputs)
            if (!input.empty() && sameFile(output, input)) throw Error("output " + output + " is the input " + input);
    }
    if (!o.plot.empty() && sameFile(o.output, o.plot)) throw Error("--plot " + o.plot + " is the output file too");

    // Both targets' leftovers at once: the two are usually in one folder.
    removeStalePartials(o.plot.empty() ? std::vector<std::string>{o.output} : std::vector<std::string>{o.output, o.plot});
    WavWriter wav(o.output, static_cast<int32_t>(o.rate), o.format, true);
    std::unique_ptr<ReplacingFile> plot_file;
    std::unique_ptr<Plot> plot;
    if (!o.plot.empty()) {
        plot_file = std::make_unique<ReplacingFile>(o.plot, true);
        plot = std::make_unique<Plot>(channels, o.rate, frames);
    }
    Progress progress(frames);
    render(
        [&](const float* l, const float* r, int32_t count) {
            wav.write(l, r, count);
            if (plot) {
                const float* both[2] = {l, r};
                plot->add(both, count);
            }
        },
        [&](int64_t done) {
            stopIfInterrupted();
            progress.update(done);
        });
    progress.finish();
    stopIfInterrupted();
    if (plot) plot->close(); // its last steps begin while the WAV is completed
    wav.finish();
    wav.file().flushMeanwhile(); // while the picture is completed
    if (plot_file) {
        plot_file->writeAll(plot->png());
        plot_file->flushMeanwhile();
        plot.reset(); // its threads end and its memory goes while the files reach the disk
        stopIfInterrupted();
    }
    commitTogether({&wav.file(), plot_file.get()});

    if (wav.nonFinite() > 0)
        fprintf(stderr, "varlo-render: warning: %s: %lld samples are not finite%s\n", o.output.c_str(),
                static_cast<long long>(wav.nonFinite()), o.format == SampleFormat::Float ? "" : " (written as 0)");
    if (wav.clipped() > 0)
        fprintf(stderr, "varlo-render: warning: %s: %lld samples beyond full scale (peak %.3g) %s; %s\n",
                o.output.c_str(), static_cast<long long>(wav.clipped()), wav.peak(),
                o.format == SampleFormat::Float ? "will clip when played" : "were clipped", gain_hint);
}

int64_t framesOf(double seconds, double rate, const std::string& what) {
    if (seconds > MAX_SECONDS) throw Error(what + " would last " + std::to_string(seconds) + " s, more than 3600 s");
    return std::max<int64_t>(1, llround(seconds * rate));
}

#ifdef VARLO_RENDER_MIDI
void renderMidi(const Options& o, const std::string& module_path) {
    const MidiFile midi = readMidiFile(o.midi);
    InstrumentJob job;
    job.module = module_path;
    job.rate = o.rate;
    job.block = o.block;
    job.preset = o.preset;
    job.sets = o.sets;
    job.tuning = o.tuning;
    job.kbm = o.kbm;
    job.messages = midi.messages;
    job.frames = framesOf(o.seconds ? *o.seconds : midi.seconds + MIDI_TAIL_SECONDS, o.rate, "the MIDI file with its tail");
    InstrumentRender render(job); // the preset and the settings checked before any file is made
    writeOutputs(o, job.frames, {"left", "right"}, {o.midi, module_path, o.tuning, o.kbm}, "lower the instrument's level (--set level=-6)",
                 [&](const BlockSink& sink, const ProgressSink& progress) { render.run(sink, progress); });
}
#endif

int run(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    const std::string module_path = o.module.empty() ? besideThisProgram("varlo.so") : o.module;
    if (!o.midi.empty()) {
#ifdef VARLO_RENDER_MIDI
        renderMidi(o, module_path);
        return 0;
#else
        throw Error("--midi: this build has no MIDI file reader (libsmf)");
#endif
    }
    std::string load_error;
    std::unique_ptr<host::ModuleFile> module = host::ModuleFile::load(module_path, load_error);
    if (!module) throw Error("cannot load the module: " + load_error);
    const std::vector<PinInfo> pins = readPins(*module);
    if (o.list_pins) {
        listPins(pins);
        return 0;
    }

    struct stat patch_stat;
    if (stat(o.patch.c_str(), &patch_stat) == 0 && !S_ISREG(patch_stat.st_mode))
        throw Error("cannot read patch " + o.patch + ": not a regular file");
    Patch patch = readPatchFile(o.patch);
    for (const std::string& set : o.sets) {
        if (set.find('=') == std::string::npos) throw Error("--set: expected PIN=VALUE, not \"" + set + "\"");
        parseLine(set, "--set", patch);
    }

    RenderJob job = patchJob(pins, patch, module_path);
    job.rate = o.rate;
    job.block = o.block;

    std::optional<double> in_seconds;
    if (!o.in.empty()) {
        AudioInput in = readAudioFile(o.in);
        if (in.rate != static_cast<int32_t>(o.rate))
            throw Error(o.in + ": its sample rate is " + std::to_string(in.rate) + " Hz, the render's " +
                        std::to_string(static_cast<int32_t>(o.rate)) + " Hz (set --rate)");
        job.in_pin = pinNamed(pins, "in", module_path);
        job.in_samples = std::move(in.samples);
        in_seconds = static_cast<double>(job.in_samples.size()) / o.rate;
    }
    const double seconds = o.seconds                         ? *o.seconds
                           : patch.seconds                   ? *patch.seconds
                           : in_seconds && *in_seconds > 0.0 ? *in_seconds
                                                             : 2.0;
    job.frames = framesOf(seconds, o.rate, "the render");
    writeOutputs(o, job.frames, {"out", "r.out"}, {o.patch, o.in, module_path}, "lower out.gain or r.out.gain",
                 [&](const BlockSink& sink, const ProgressSink& progress) { runRender(*module, job, sink, progress); });
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    installInterruptHandlers();
    try {
        return run(argc, argv);
    } catch (const Interrupted& stop) {
        fprintf(stderr, "varlo-render: interrupted; nothing written\n");
        return 128 + stop.signal;
    } catch (const Error& e) {
        fprintf(stderr, "varlo-render: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "varlo-render: out of memory\n");
    } catch (const std::exception& e) {
        fprintf(stderr, "varlo-render: %s\n", e.what());
    }
    return 2;
}
