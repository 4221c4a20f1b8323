// What a held note sounds like, in numbers: its pitch, how much of it is harmonic, how
// many overtones it carries, the low thump at its ends, a step at its note-off and how
// fast it dies after the release. The definitions (docs/sound.md) are the ones the
// sound's targets are stated in, so the report, the instrument's tests and a listener
// comparing with a reference all mean the same thing by each figure.
//
//   const std::vector<float> x = sound::mono(left, right, frames);
//   const sound::NoteFigures f = sound::measureHeldNote(x, 44100.0, {69, 0.0, 2.0});
//   if (f.hnrDb < sound::target::kHnrDb) ...
//
// Every function takes a mono signal (mono() makes one from a stereo pair), its rate
// and times in seconds from the start of the signal. Nothing here keeps state; the
// transforms may run on several threads at once.
#ifndef TOOLS_SOUND_METRICS_H
#define TOOLS_SOUND_METRICS_H

#include <stddef.h>

#include <vector>

namespace sound {

// The analysed stretch of a held note, in seconds after it starts: past the attack,
// before any release.
constexpr double kHeldFrom = 0.5, kHeldTo = 1.7;
// The partials looked at for the pitch and the levels, and the half-width of the band
// that counts as a partial: a fraction of the fundamental, the same in Hz for every k.
constexpr int kPartials = 8;
constexpr double kPartialBand = 0.03;
// The span the harmonic-to-noise ratio sums over.
constexpr double kHnrLowHz = 50.0, kHnrHighHz = 16000.0;
// A partial "counts" within this many dB of the strongest.
constexpr double kPartialWithinDb = 20.0;
// The thump: the 30-100 Hz band's share of each 5 ms frame, over the note and this long
// after its release; frames this far below the loudest are left out.
constexpr double kThumpLowHz = 30.0, kThumpHighHz = 100.0, kThumpFrame = 0.005, kThumpAfterRelease = 1.5;
constexpr double kThumpQuietDb = 40.0;
// The step: the largest sample-to-sample change this close to the note-off, against the
// largest in the held stretch.
constexpr double kStepAround = 0.010;
// The release: 10 ms frames against the mean level of the 100 ms before the note-off.
constexpr double kDecayFrame = 0.010, kDecayReference = 0.100, kDecayFallDb = 40.0;

// The targets a bowed note is held to (G3 to E5 at velocity 100).
namespace target {
constexpr double kCents = 10.0;       // |deviation| at most
constexpr double kHnrDb = 12.0;       // at least
constexpr double kHnrGoalDb = 15.0;   // what to aim for
constexpr int kPartialsWithin = 2;    // of partials 2..8 within 20 dB of the strongest, at least
constexpr double kThump = 0.3;        // at most
constexpr double kStep = 1.5;         // at most: above it, a step
constexpr double kDecaySeconds = 1.0; // at most
} // namespace target

// (left + right) / 2, frame by frame; either may be null (then the other alone is
// halved, as a silent channel would give).
std::vector<float> mono(const float* left, const float* right, size_t frames);

// The note's frequency in 12-tone equal temperament with A4 (note 69) at 440 Hz.
double noteFrequency(int note);
// How far `hz` lies above `reference`, in cents.
double cents(double hz, double reference);

// The fundamental from the partials' peaks in x[from, to): a Hann window, zero-padded to
// at least eight times its length, the largest local maximum within a semitone of k
// times the played note's frequency (k = 1 to kPartials) taken, interpolated between
// bins (a parabola in dB), and divided by its k. The strongest partial gives the pitch:
// the high partials of a bowed string are sharp lines where the fundamental is often
// weak. No peak at all (silence): frequency 0, cents NaN, partial 0.
struct Pitch {
    double frequency = 0.0;
    double cents = 0.0; // against the played note
    int partial = 0;    // the k it came from
};
Pitch pitch(const std::vector<float>& x, double rate, size_t from, size_t to, int note);

// The energy of x[from, to)'s power spectrum (a Hann window over the whole stretch, not
// padded) in the bins within kPartialBand * f0 of a partial k * f0 (k >= 1), against the
// energy of every other bin; both sums over kHnrLowHz to kHnrHighHz. In dB; NaN when f0
// is not a frequency or either sum is empty or zero.
double harmonicToNoiseDb(const std::vector<float>& x, double rate, size_t from, size_t to, double f0);

// The peak level of partials 1 to kPartials (the largest bin of the zero-padded Hann
// spectrum within kPartialBand * f0 of k * f0), in dB against the strongest of them
// (-inf for one with no energy), and how many of partials 2 to kPartials lie within
// kPartialWithinDb of it.
struct Partials {
    double levelDb[kPartials] = {};
    int within = 0;
};
Partials partials(const std::vector<float>& x, double rate, size_t from, size_t to, double f0);

// x[from, to) through a 30-100 Hz band-pass (a second-order Butterworth high-pass at 30 Hz
// and low-pass at 100 Hz in cascade), then for every whole 5 ms frame the band's RMS over
// the signal's own; frames more than kThumpQuietDb below the loudest frame are left out.
// The largest ratio; 0 when every frame is silent.
double thump(const std::vector<float>& x, double rate, size_t from, size_t to);

// The largest |x[n] - x[n-1]| within kStepAround of the note-off (frame `release`),
// over the largest one in x[from, to). Above target::kStep the note-off is a step.
double stepAtRelease(const std::vector<float>& x, double rate, size_t release, size_t from, size_t to);
// The same ratio for any stretch [stepFrom, stepTo): the largest |x[n] - x[n-1]| with n in
// it over the largest with n in [from, to). (A bow that lifts over a release can click
// later than 10 ms after the note-off; the report looks at the 300 ms after it too.)
double stepRatio(const std::vector<float>& x, size_t stepFrom, size_t stepTo, size_t from, size_t to);

// The time from the note-off (frame `release`) until the level of 10 ms RMS frames
// stays more than kDecayFallDb below the mean level (RMS) of the 100 ms before the
// note-off; frames are counted from the note-off, and the time is the start of the first
// frame of the quiet run. Infinity when the signal ends before it stays down (the last
// whole frame is still too loud), 0 when it is down at once, NaN when the 100 ms before
// the note-off are silent.
double releaseDecaySeconds(const std::vector<float>& x, double rate, size_t release);

// A note held from `start` to `release` (seconds from the start of the signal).
struct HeldNote {
    int note;       // MIDI note number: the pitch it should have
    double start;   // note-on
    double release; // note-off
};

// Every figure of one held note: pitch, HNR and partials over start + kHeldFrom to
// start + kHeldTo (the last two at the measured fundamental), the thump from the start
// to kThumpAfterRelease after the release (or the signal's end), the step at the release
// against the held stretch, and the release's decay.
struct NoteFigures {
    Pitch pitch;
    double hnrDb = 0.0;
    Partials partials;
    double thump = 0.0;
    double step = 0.0;
    double decaySeconds = 0.0;
};
// Throws std::invalid_argument when the signal does not reach start + kHeldTo or the
// release comes before it.
NoteFigures measureHeldNote(const std::vector<float>& x, double rate, const HeldNote& note);

} // namespace sound

#endif
