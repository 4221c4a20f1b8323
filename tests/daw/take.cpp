#include "tests/daw/take.h"

#include <math.h>
#include <stdio.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/daw/analysis.h"
#include "tools/sound/metrics.h"

namespace take {

const std::vector<Passage> kPassages = {
    {"A3", {57}, 90, 0.0, 1.0},
    {"C4 (legato from A3)", {60}, 127, 1.0, 2.0},
    {"E4 (soft)", {64}, 40, 2.0, 3.0},
    {"A4", {69}, 70, 3.3, 4.3},
    {"chord C4 E4 G4", {60, 64, 67}, 90, 4.6, 6.1},
};

double frequencyOf(int key) { return 440.0 * pow(2.0, (key - 69) / 12.0); }

std::string figure(double x, const char* format) {
    char text[64];
    snprintf(text, sizeof text, format, x);
    return text;
}

const char* channelName(size_t c) {
    if (c == 0) return "left";
    return c == 1 ? "right" : "another";
}

std::string tail(const std::string& file, size_t lines) {
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "  | " + all[i] + "\n";
    return out;
}

void checkPassage(const Take& take, size_t c, const std::vector<float>& x, const Passage& p) {
    const std::string who = "[" + take.label + "] ";
    const size_t from = static_cast<size_t>((p.on + kSettle) * kRate);
    const size_t to = static_cast<size_t>((p.off - kBeforeOff) * kRate);
    const std::string where = std::string(channelName(c)) + " channel, " + p.name + " (" + figure(p.on + kSettle, "%.2f") +
                              " to " + figure(p.off - kBeforeOff, "%.2f") + " s)";
    const double level = daw::rms(x, from, to);
    std::string measured = "rms " + figure(daw::dbfs(level), "%.1f") + " dBFS";
    EXPECT_GE(level, kSounds) << who << "sounds: " << where << ": rms " << figure(level) << " ("
                              << figure(daw::dbfs(level), "%.1f") << " dBFS), less than "
                              << figure(daw::dbfs(kSounds), "%.0f") << " dBFS";
    if (level >= kSounds) {
        const daw::Spectrum spectrum(x, from, to, kRate);
        // A chord's notes are judged by their first two partials only: C4's third is G4's second.
        const int partials = p.keys.size() == 1 ? kSinglePartials : kChordPartials;
        std::vector<daw::NotePitch> found;
        for (int key : p.keys) {
            found.push_back(daw::notePitch(spectrum, frequencyOf(key), partials, kSearch));
            measured += ", " + figure(found.back().frequency, "%.2f") + " Hz for " + figure(frequencyOf(key), "%.2f") +
                        " (partial " + std::to_string(found.back().partial) + " at " +
                        figure(found.back().relativeDb, "%.1f") + " dB)";
        }
        size_t first = 0, last = p.keys.size();
        if (take.monophonic && p.keys.size() > 1) {
            for (size_t i = 1; i < found.size(); ++i)
                if (found[i].relativeDb > found[first].relativeDb) first = i;
            last = first + 1;
            measured += "; monophonic: " + figure(frequencyOf(p.keys[first]), "%.2f") + " Hz checked";
        }
        for (size_t i = first; i < last; ++i) {
            const double played = frequencyOf(p.keys[i]);
            auto inTune = [&](const daw::NotePitch& n) {
                return fabs(n.frequency - played) <= kPitchTolerance * played && n.relativeDb >= kPresenceDb;
            };
            // Another string's partial inside one of the note's bands (the drone's, say, while
            // the note swells) can outweigh the note's own there: the note is in tune when its
            // strongest partial is, or else another of its first partials that stands out
            // enough. A detuned note moves all of them.
            bool tuned = inTune(found[i]);
            for (int h = 1; h <= partials && !tuned; ++h) {
                const daw::SpectralPeak peak = spectrum.peak(h * played, kSearch);
                tuned = inTune({peak.frequency / h, peak.relativeDb, h});
            }
            EXPECT_TRUE(tuned)
                << who << "pitch: " << where << ", the note at " << figure(played, "%.2f") << " Hz: measured "
                << figure(found[i].frequency, "%.2f") << " Hz ("
                << figure(1200.0 * log2(found[i].frequency / played), "%+.0f") << " cents) from its partial "
                << found[i].partial << ", " << figure(found[i].relativeDb, "%.1f")
                << " dB against the loudest; within 1% and above " << figure(kPresenceDb, "%.0f")
                << " dB needed, from that partial or another of the first " << partials;
        }
    }
    // A bowed take's single notes have a string's tone (the plucked and the drone presets
    // keep their own).
    if (take.bowed && p.keys.size() == 1 && level >= kSounds) {
        const double f0 = sound::pitch(x, kRate, from, to, p.keys[0]).frequency;
        const double hnr = sound::harmonicToNoiseDb(x, kRate, from, to, f0);
        const int within = sound::partials(x, kRate, from, to, f0).within;
        measured += "; " + figure(hnr, "%.1f") + " dB harmonic, " + std::to_string(within) + " partials within 20 dB";
        EXPECT_GE(hnr, sound::target::kHnrDb) << who << "tone: " << where << ": harmonic-to-noise ratio " << figure(hnr, "%.1f") << " dB";
        EXPECT_GE(within, sound::target::kPartialsWithin) << who << "tone: " << where << ": " << within << " of partials 2 to 8 within 20 dB";
    }
    printf("%s%s: %s\n", who.c_str(), where.c_str(), measured.c_str());
}

} // namespace take
