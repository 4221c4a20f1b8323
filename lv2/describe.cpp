// Writes the bundle's descriptions from the instrument's own tables, so that the ports'
// ranges and defaults and the presets a host shows are the ones the instrument plays:
//   varlo_lv2_describe FOLDER BINARY [UI_BINARY]   writes FOLDER/manifest.ttl, varlo.ttl, presets.ttl
// (with UI_BINARY, the window's binary, the window too).
#include <stdio.h>
#include <string.h>

#include <string>

#include "instrument/instrument.h"
#include "lv2/ports.h"

namespace {

using namespace instrument;

const char* kPrefixes =
    "@prefix atom:  <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix midi:  <http://lv2plug.in/ns/ext/midi#> .\n"
    "@prefix opts:  <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix param: <http://lv2plug.in/ns/ext/parameters#> .\n"
    "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
    "@prefix pprop: <http://lv2plug.in/ns/ext/port-props#> .\n"
    "@prefix pset:  <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix ui:    <http://lv2plug.in/ns/extensions/ui#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
    "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n"
    "@prefix work:  <http://lv2plug.in/ns/ext/worker#> .\n"
    "@prefix varlo: <urn:varlo:string#> .\n\n";

std::string quoted(const char* text) {
    std::string s = "\"";
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') s += '\\';
        s += *c;
    }
    return s + "\"";
}

std::string number(float value) {
    char text[32];
    snprintf(text, sizeof text, "%.9g", value);
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

const char* unitUri(const char* unit) {
    if (strcmp(unit, "V") == 0) return "varlo:volt";
    if (strcmp(unit, "ms") == 0) return "units:ms";
    if (strcmp(unit, "dB") == 0) return "units:db";
    if (strcmp(unit, "Hz") == 0) return "units:hz";
    if (strcmp(unit, "semitones") == 0) return "units:semitone12TET";
    if (strcmp(unit, "cents") == 0) return "units:cent";
    return nullptr;
}

void audioPort(FILE* f, const char* direction, uint32_t index, const char* symbol, const char* name, const char* comment,
               const char* extra) {
    fprintf(f, "\t\ta lv2:%s , lv2:AudioPort ;\n%s\t\tlv2:index %u ;\n\t\tlv2:symbol \"%s\" ;\n\t\tlv2:name \"%s\" ;\n"
               "\t\trdfs:comment %s\n",
            direction, extra, index, symbol, name, quoted(comment).c_str());
}

void controlPort(FILE* f, int control) {
    const ControlInfo& c = controlInfo(control);
    fprintf(f, "\t\ta lv2:InputPort , lv2:ControlPort ;\n\t\tlv2:index %u ;\n\t\tlv2:symbol \"%s\" ;\n\t\tlv2:name \"%s\" ;\n",
            varlo_lv2::controlPort(control), c.symbol, c.name);
    fprintf(f, "\t\tlv2:default %s ;\n\t\tlv2:minimum %s ;\n\t\tlv2:maximum %s ;\n", number(c.fallback).c_str(),
            number(c.minimum).c_str(), number(c.maximum).c_str());
    if (const char* unit = unitUri(c.unit)) fprintf(f, "\t\tunits:unit %s ;\n", unit);
    if (c.choices != nullptr) {
        fprintf(f, "\t\tlv2:portProperty lv2:integer , lv2:enumeration ;\n\t\tlv2:scalePoint ");
        std::string labels = c.choices;
        int value = 0;
        for (size_t from = 0;; ++value) {
            const size_t bar = labels.find('|', from);
            const std::string label = labels.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
            fprintf(f, "%s[ rdfs:label %s ; rdf:value %d ]", value > 0 ? " , " : "", quoted(label.c_str()).c_str(), value);
            if (bar == std::string::npos) break;
            from = bar + 1;
        }
        fprintf(f, " ;\n");
    }
    fprintf(f, "\t\trdfs:comment %s\n", quoted(c.comment).c_str());
}

// The window (lv2/ui.cpp): what it needs of the host and what it answers. The instance and
// data access give it the picture of the strings (lv2/watch_access.h); without them it
// shows the controls alone.
void writeUi(FILE* f) {
    fputs("<urn:varlo:string#ui>\n\ta ui:X11UI ;\n\tlv2:requiredFeature urid:map ;\n"
          "\tlv2:optionalFeature ui:parent , ui:resize , ui:touch , ui:idleInterface , opts:options ,\n"
          "\t\t<http://lv2plug.in/ns/ext/instance-access> , <http://lv2plug.in/ns/ext/data-access> ;\n"
          "\tlv2:extensionData ui:idleInterface , ui:showInterface ;\n"
          "\topts:supportedOption param:sampleRate , ui:scaleFactor .\n\n",
          f);
}

bool writePlugin(const std::string& path, bool ui) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fputs(kPrefixes, f);
    if (ui) writeUi(f);
    fputs("varlo:watch\n\ta lv2:ExtensionData ;\n\trdfs:comment \"The plug-in's pictures of its strings and output, "
          "for its window in the same process.\" .\n\n",
          f);
    fputs("varlo:volt\n\ta units:Unit ;\n\trdfs:label \"volt\" ;\n\tunits:symbol \"V\" ;\n\tunits:render \"%f V\" .\n\n", f);
    // The tuning files: parameters a host offers as file choosers, kept in the state.
    fputs("varlo:tuning\n\ta lv2:Parameter ;\n\trdfs:label \"tuning (.scl)\" ;\n"
          "\trdfs:comment \"A Scala scale that tunes the keys; none is 12-tone equal temperament.\" ;\n"
          "\trdfs:range atom:Path .\n\n"
          "varlo:keyboard_map\n\ta lv2:Parameter ;\n\trdfs:label \"keyboard map (.kbm)\" ;\n"
          "\trdfs:comment \"The Scala keyboard mapping of the tuning; none puts its 1/1 on middle C at 261.63 Hz.\" ;\n"
          "\trdfs:range atom:Path .\n\n",
          f);
    fputs("<urn:varlo:string>\n\ta lv2:Plugin , lv2:InstrumentPlugin ;\n\tdoap:name \"varlo bowed string\" ;\n"
          "\trdfs:comment \"A bowed string built as a digital waveguide, played by MIDI notes: eight note strings and a "
          "drone string, each one instance of the varlo module, mixed to stereo behind a safety limiter.\" ;\n"
          "\tlv2:requiredFeature urid:map ;\n\tlv2:optionalFeature work:schedule , lv2:hardRTCapable ;\n"
          "\tlv2:extensionData work:interface , state:interface , varlo:watch ;\n"
          "\tpatch:writable varlo:tuning , varlo:keyboard_map ;\n",
          f);
    if (ui) fputs("\tui:ui <urn:varlo:string#ui> ;\n", f);
    fputs("\tlv2:port [\n", f);
    fputs("\t\ta lv2:InputPort , atom:AtomPort ;\n\t\tatom:bufferType atom:Sequence ;\n"
          "\t\tatom:supports midi:MidiEvent , patch:Message ;\n"
          "\t\tlv2:designation lv2:control ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n\t\tlv2:index 0 ;\n"
          "\t\tlv2:symbol \"midi_in\" ;\n\t\tlv2:name \"MIDI in\"\n\t] , [\n",
          f);
    audioPort(f, "InputPort", varlo_lv2::PORT_IN, "in", "in",
              "Added at the bow point of the newest held note's string (of the drone when no key is held).",
              "\t\tlv2:portProperty lv2:connectionOptional ;\n");
    fputs("\t] , [\n", f);
    audioPort(f, "OutputPort", varlo_lv2::PORT_OUT, "out", "left (out)",
              "Left of the stereo mix; with output set to split, the strings at their bridge ends (the module's out).", "");
    fputs("\t] , [\n", f);
    audioPort(f, "OutputPort", varlo_lv2::PORT_R_OUT, "r_out", "right (r.out)",
              "Right of the stereo mix; with output set to split, the resonant spaces (the module's r.out).", "");
    for (int c = 0; c < CTL_COUNT; ++c) {
        if (c == CTL_STROKE) {
            fputs("\t] , [\n\t\ta lv2:OutputPort , lv2:ControlPort ;\n\t\tlv2:index 27 ;\n\t\tlv2:symbol \"resets\" ;\n"
                  "\t\tlv2:name \"resets\" ;\n\t\tlv2:portProperty lv2:integer ;\n\t\tlv2:minimum 0.0 ;\n"
                  "\t\tlv2:maximum 1000000.0 ;\n\t\trdfs:comment \"How many times a string was replaced because its output "
                  "turned NaN, infinite or ran away.\"\n",
                  f);
        }
        fputs("\t] , [\n", f);
        controlPort(f, c);
    }
    fputs("\t] .\n", f);
    return fclose(f) == 0;
}

bool writePresets(const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fputs(kPrefixes, f);
    fputs("# Every preset sets every control: choosing one after another leaves nothing behind.\n", f);
    for (int i = 0; i < presetCount(); ++i) {
        const Preset& p = preset(i);
        fprintf(f, "\n<urn:varlo:string#%s>\n\ta pset:Preset ;\n\tlv2:appliesTo <urn:varlo:string> ;\n\trdfs:label %s ;\n"
                   "\trdfs:comment %s ;\n\tlv2:port ",
                p.symbol, quoted(p.label).c_str(), quoted(p.comment).c_str());
        for (int c = 0; c < CTL_COUNT; ++c) {
            float value = controlInfo(c).fallback;
            for (int k = 0; k < p.count; ++k) {
                if (p.values[k].control == c) value = p.values[k].value;
            }
            fprintf(f, "%s[\n\t\tlv2:symbol \"%s\" ;\n\t\tpset:value %s\n\t]", c > 0 ? " , " : "", controlInfo(c).symbol,
                    number(value).c_str());
        }
        fputs(" .\n", f);
    }
    return fclose(f) == 0;
}

bool writeManifest(const std::string& path, const char* binary, const char* ui_binary) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    fputs(kPrefixes, f);
    fprintf(f, "<urn:varlo:string>\n\ta lv2:Plugin ;\n\tlv2:binary <%s> ;\n\trdfs:seeAlso <varlo.ttl> .\n", binary);
    if (ui_binary != nullptr) {
        fprintf(f, "\n<urn:varlo:string#ui>\n\ta ui:X11UI ;\n\tui:binary <%s> ;\n\trdfs:seeAlso <varlo.ttl> .\n", ui_binary);
    }
    for (int i = 0; i < presetCount(); ++i) {
        fprintf(f, "\n<urn:varlo:string#%s>\n\ta pset:Preset ;\n\tlv2:appliesTo <urn:varlo:string> ;\n"
                   "\trdfs:seeAlso <presets.ttl> .\n",
                preset(i).symbol);
    }
    return fclose(f) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s FOLDER BINARY [UI_BINARY]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const char* ui_binary = argc == 4 ? argv[3] : nullptr;
    if (!writeManifest(folder + "/manifest.ttl", argv[2], ui_binary) || !writePlugin(folder + "/varlo.ttl", ui_binary != nullptr) ||
        !writePresets(folder + "/presets.ttl")) {
        perror(argv[0]);
        return 1;
    }
    return 0;
}
