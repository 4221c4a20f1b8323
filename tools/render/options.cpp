#include "tools/render/options.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>

#include "tools/render/error.h"

namespace render {

namespace {

// Strict numbers: the whole text, finite.
bool readNumber(const std::string& text, double& value) {
    char* end = nullptr;
    errno = 0;
    value = strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && errno != ERANGE && isfinite(value);
}

// A number for which `fits` holds; `range` is the message when it does not.
template <class Fits>
CLI::Validator number(Fits fits, const std::string& range) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0.0;
            if (!readNumber(text, value)) return "malformed number \"" + text + "\"";
            return fits(value) ? "" : range;
        },
        "");
}

bool whole(double v) { return v == floor(v); }

double numberOf(const std::string& text) {
    double value = 0.0;
    readNumber(text, value);
    return value;
}

} // namespace

Options parseOptions(int argc, char** argv) {
    Options o;
    std::string seconds, rate, block, format;
    CLI::App app{"varlo-render: plays a patch through the module file, as a host would, to a two-channel WAV "
                 "file and, if asked, a picture of it. Bad input: one line on stderr and exit code 2.",
                 "varlo-render"};
    // As with most tools, an option given twice takes its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.footer("  varlo-render PATCH -o OUT.wav [options]\n  varlo-render --midi FILE.mid -o OUT.wav [--preset NAME] "
               "[--set CONTROL=VALUE] [--tuning FILE.scl [--kbm FILE.kbm]] [options]\n"
               "  varlo-render --list-pins [--module PATH]\n");
    app.add_option("patch", o.patch, "the patch: `pin = value` lines, values in volts")->type_name("PATCH");
    app.add_option("-o,--output", o.output, "the two-channel file to write (\"out\", then \"r.out\")")->type_name("OUT.wav");
    app.add_option("--midi", o.midi, "a Standard MIDI File played through the instrument, instead of a patch")
        ->type_name("FILE.mid");
    app.add_option("--preset", o.preset, "with --midi: the instrument's preset (legato, detache, ...)")->type_name("NAME");
    app.add_option("--tuning", o.tuning, "with --midi: a Scala scale for the keys (default: 12-tone equal temperament)")
        ->type_name("FILE.scl");
    app.add_option("--kbm", o.kbm, "with --tuning: its Scala keyboard mapping (default: 1/1 on middle C at 261.63 Hz)")
        ->type_name("FILE.kbm");
    app.add_option("--set", o.sets,
                   "set a pin (or seconds, out.gain, r.out.gain) over the patch; with --midi an instrument control "
                   "(b_pos=2, level=-6); repeatable")
        ->type_name("PIN=VALUE")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--seconds", seconds, "length (default: the patch's \"seconds\", else the --in file's, else 2)")
        ->type_name("S")
        ->check(number([](double s) { return s > 0.0 && s <= MAX_SECONDS; }, "must be above 0 and at most 3600"));
    app.add_option("--rate", rate, "sample rate (default 44100)")
        ->type_name("HZ")
        ->check(number([](double hz) { return whole(hz) && hz >= 1000.0 && hz <= 768000.0; },
                       "must be a whole number of hertz from 1000 to 768000"));
    app.add_option("--block", block, "samples per process call (default 64); the output does not depend on it")
        ->type_name("N")
        ->check(number([](double n) { return whole(n) && n >= 1.0 && n <= 65536.0; }, "must be a whole number from 1 to 65536"));
    app.add_option("--in", o.in, "an audio file added to \"in\" (its first channel)")->type_name("FILE");
    app.add_option("--format", format, "float (default), pcm24 or pcm16")
        ->type_name("F")
        ->check(CLI::Validator(
            [](std::string& f) -> std::string {
                return f == "float" || f == "pcm24" || f == "pcm16" ? "" : "expected float, pcm24 or pcm16, not \"" + f + "\"";
            },
            ""));
    app.add_option("--plot", o.plot, "a spectrogram of each channel with its waveform under it")->type_name("OUT.png");
    app.add_flag("--list-pins", o.list_pins, "the module's pins with their default values, then stop");
    app.add_option("--module", o.module, "the module file (default: varlo.so beside this program)")->type_name("PATH");
    app.set_version_flag("--version", "varlo-render " VARLO_VERSION, "the version, then stop");
    // Extras are ours to name: an unknown option, or a second patch.
    app.allow_extras();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        fputs(app.help().c_str(), stdout);
        exit(0);
    } catch (const CLI::CallForVersion& e) {
        printf("%s\n", e.what());
        exit(0);
    } catch (const CLI::ArgumentMismatch& e) {
        // "--output: 1 required OUT.wav missing" and the like: the option is the first word.
        const std::string what = e.what();
        throw Error(what.substr(0, what.find(':')) + ": needs a value");
    } catch (const CLI::ParseError& e) {
        throw Error(e.what());
    }
    for (const std::string& extra : app.remaining()) {
        if (extra.size() > 1 && extra[0] == '-') throw Error("unknown option " + extra + " (see --help)");
        throw Error("one patch only: \"" + o.patch + "\" and \"" + extra + "\"");
    }
    if (!seconds.empty()) o.seconds = numberOf(seconds);
    if (!rate.empty()) o.rate = numberOf(rate);
    if (!block.empty()) o.block = static_cast<int32_t>(numberOf(block));
    if (format == "pcm24") o.format = SampleFormat::Pcm24;
    else if (format == "pcm16") o.format = SampleFormat::Pcm16;

    if (o.list_pins) return o;
    if (!o.midi.empty()) {
        if (!o.patch.empty()) throw Error("--midi: a patch or a MIDI file, not both (\"" + o.patch + "\")");
        if (!o.in.empty()) throw Error("--in: not with --midi");
    } else if (!o.preset.empty()) {
        throw Error("--preset: only with --midi");
    } else if (!o.tuning.empty()) {
        throw Error("--tuning: only with --midi");
    }
    if (!o.kbm.empty() && o.tuning.empty()) throw Error("--kbm: only with --tuning");
    if (o.patch.empty() && o.midi.empty()) throw Error("no patch given (see --help)");
    if (o.output.empty()) throw Error("no output file given: -o OUT.wav");
    return o;
}

} // namespace render
