// Reads a rendered WAV and checks it: every sample finite, and either silent or above a
// level. Usage: lv2_wav_check FILE silent | lv2_wav_check FILE sounds MIN_RMS
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sndfile.h>

#include <vector>

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[2], "silent") != 0 && (strcmp(argv[2], "sounds") != 0 || argc < 4))) {
        fprintf(stderr, "usage: %s FILE silent | %s FILE sounds MIN_RMS\n", argv[0], argv[0]);
        return 2;
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(argv[1], SFM_READ, &info);
    if (file == nullptr) {
        fprintf(stderr, "%s: %s\n", argv[1], sf_strerror(nullptr));
        return 2;
    }
    std::vector<float> samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    if (got != info.frames || samples.empty()) {
        fprintf(stderr, "%s: no samples\n", argv[1]);
        return 1;
    }
    double sum = 0.0, peak = 0.0;
    for (float x : samples) {
        if (!isfinite(x)) {
            fprintf(stderr, "%s: a sample is not finite\n", argv[1]);
            return 1;
        }
        sum += static_cast<double>(x) * x;
        peak = fmax(peak, fabs(x));
    }
    const double level = sqrt(sum / static_cast<double>(samples.size()));
    printf("%s: %lld frames, %d channels, peak %g, rms %g\n", argv[1], static_cast<long long>(info.frames), info.channels,
           peak, level);
    if (strcmp(argv[2], "silent") == 0) return peak == 0.0 ? 0 : 1;
    return level >= atof(argv[3]) ? 0 : 1;
}
