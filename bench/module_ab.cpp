// Two or more builds of the module side by side in one process, for telling a change's
// effect from a shared machine's noise: each module file drives its own voices through
// the same note, and the files take turns, a segment of 12800 samples each, for a given
// number of rounds. Whatever else the machine does then falls on all of them alike. Prints,
// for each file, the fastest, the 10th percentile and the median segment per sample.
//
//   varlo-ab held|vibrato|modulated ROUNDS [--voices N] FILE.so FILE.so ...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/voices.h"

namespace {

double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int usage(const char* program) {
    fprintf(stderr, "usage: %s held|vibrato|modulated ROUNDS [--voices N] FILE.so FILE.so ...\n", program);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage(argv[0]);
    const std::string motion = argv[1];
    if (motion != "held" && motion != "vibrato" && motion != "modulated") return usage(argv[0]);
    const long rounds = strtol(argv[2], nullptr, 10);
    if (rounds < 1 || rounds > 100000) return usage(argv[0]);
    int first_file = 3;
    long voices_per_file = 1;
    if (strcmp(argv[3], "--voices") == 0) {
        if (argc < 6) return usage(argv[0]);
        voices_per_file = strtol(argv[4], nullptr, 10);
        if (voices_per_file < 1 || voices_per_file > 256) return usage(argv[0]);
        first_file = 5;
    }
    if (first_file >= argc) return usage(argv[0]);

    std::vector<std::unique_ptr<host::ModuleFile>> files;
    std::vector<std::vector<std::unique_ptr<bench::VarloVoice>>> voices;
    for (int i = first_file; i < argc; ++i) {
        std::string error;
        files.push_back(host::ModuleFile::load(argv[i], error));
        if (!files.back()) {
            fprintf(stderr, "varlo-ab: cannot load %s: %s\n", argv[i], error.c_str());
            return 1;
        }
        voices.emplace_back();
        for (long k = 0; k < voices_per_file; ++k) {
            voices.back().push_back(std::make_unique<bench::VarloVoice>(*files.back()));
            if (motion == "vibrato") voices.back().back()->vibrato();
            if (motion == "modulated") voices.back().back()->modulateGeometry();
        }
    }

    const long blocks = std::max(1L, 200 / voices_per_file); // 12800 samples of each voice set
    const double samples = static_cast<double>(blocks * bench::BLOCK * voices_per_file);
    std::vector<std::vector<double>> times(files.size());
    double sum = 0.0; // keeps the work observable
    for (long round = 0; round < rounds; ++round) {
        for (size_t f = 0; f < files.size(); ++f) {
            const double start = seconds();
            for (long b = 0; b < blocks; ++b) {
                for (auto& voice : voices[f]) {
                    voice->block();
                    sum += voice->out()[bench::BLOCK - 1];
                }
            }
            times[f].push_back((seconds() - start) / samples * 1e9);
        }
    }
    for (size_t f = 0; f < files.size(); ++f) {
        std::vector<double>& t = times[f];
        std::sort(t.begin(), t.end());
        printf("%-40s fastest %7.2f  10th %7.2f  median %7.2f ns/sample\n", argv[first_file + static_cast<int>(f)],
               t.front(), t[t.size() / 10], t[t.size() / 2]);
    }
    return sum == sum ? 0 : 1;
}
