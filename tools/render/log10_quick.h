// log10 of the spectrogram's powers, taken for every row of every transform (260 a
// transform), where the C library's log10 takes several times as long. A unit of its own, apart from the analysis that calls it,
// because it is arithmetic with promises of its own, which its test holds it to without
// a picture: within 1e-9 of the library's log10 (far finer than the picture's 0.1 dB
// steps), and the same bits whether a power goes through the two-at-a-time SSE2 path or
// the one-at-a-time path, so a picture does not depend on where a row falls in the loop.
#ifndef TOOLS_RENDER_LOG10_QUICK_H
#define TOOLS_RENDER_LOG10_QUICK_H

#include <stddef.h>

namespace render {

// log10 of x; the library's for 0, subnormal, infinite and NaN x.
double log10Quick(double x);

// The levels of `n` powers: log10Quick's, rounded to float, and -300 for no power at
// all (0, negative or NaN).
void levelsOf(const double* power, float* level, size_t n);

} // namespace render

#endif
