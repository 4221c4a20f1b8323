// A fixed render for counting instructions: one voice of varlo (through its module
// file) or of STK's bowed string, the sustained note of the benchmarks, a given number
// of samples in blocks of 64. Under `valgrind --tool=callgrind` the difference between
// two lengths, divided by the difference in samples, is the cost of one sample with
// every set-up cost taken out; it repeats to the instruction. "varlo-vibrato" plays the
// note with the benchmarks' vibrato on "pitch", "varlo-modulated" with all five watched
// pins moving at every sample (as varlo_modulated).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/voices.h"

int main(int argc, char** argv) {
    const long samples = argc == 3 ? strtol(argv[2], nullptr, 10) : -1;
    const bool vibrato = argc == 3 && strcmp(argv[1], "varlo-vibrato") == 0;
    const bool modulated = argc == 3 && strcmp(argv[1], "varlo-modulated") == 0;
    if (samples < 0 || (strcmp(argv[1], "varlo") != 0 && strcmp(argv[1], "stk") != 0 && !vibrato && !modulated)) {
        fprintf(stderr, "usage: %s varlo|varlo-vibrato|varlo-modulated|stk SAMPLES\n", argv[0]);
        return 2;
    }
    const long blocks = samples / bench::BLOCK;
    double sum = 0.0;
    if (strcmp(argv[1], "varlo") == 0 || vibrato || modulated) {
        bench::VarloVoice voice(bench::moduleFile());
        if (vibrato) voice.vibrato();
        if (modulated) voice.modulateGeometry();
        for (long b = 0; b < blocks; ++b) {
            voice.block();
            sum += voice.out()[bench::BLOCK - 1];
        }
    } else {
        bench::StkVoice voice;
        for (long b = 0; b < blocks; ++b) {
            voice.block();
            sum += voice.out()[bench::BLOCK - 1];
        }
    }
    // The sum keeps the work observable.
    printf("%s %ld samples, sum of block ends %.9g\n", argv[1], blocks * bench::BLOCK, sum);
    return 0;
}
