// A plain driver for the fuzz target, for builds without libFuzzer: it runs every file
// named on the command line (directories: every file in them), then, with
// `--random COUNT SEED`, COUNT inputs of random bytes from a fixed seed.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

// Feeds stored or generated byte strings to the fuzz target, one call per input, in the order the
// arguments name them. main expands each path through filesOf and hands the results to runFile,
// which reads a whole file into memory before the single call. The target's return value is
// ignored, so a finding has to end the process itself; reaching the last line means every call
// returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool runFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

// A path that stat cannot resolve is passed back unchanged, so that runFile reports it and the
// replay stops instead of skipping it.
std::vector<std::string> filesOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {path};
    if (!S_ISDIR(st.st_mode)) return {path};
    std::vector<std::string> files;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            const std::string full = path + "/" + name;
            // Subdirectories are not entered, and names starting with a dot are left out, which
            // also drops "." and "..".
            if (name[0] != '.' && stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(full);
        }
        closedir(dir);
    }
    // readdir promises no order; sorting makes repeated replays run alike.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        // Without two arguments after it, the word is treated as a path.
        if (strcmp(argv[i], "--random") == 0 && i + 2 < argc) {
            const long count = strtol(argv[i + 1], nullptr, 10);
            std::mt19937 random(static_cast<uint32_t>(strtoul(argv[i + 2], nullptr, 10)));
            for (long k = 0; k < count; ++k) {
                // Sizes run from 0 to 2047.
                std::vector<uint8_t> bytes(random() % 2048);
                for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
                LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
                ++runs;
            }
            i += 2;
            continue;
        }
        for (const std::string& file : filesOf(argv[i])) {
            if (!runFile(file)) return 1;
            ++runs;
        }
    }
    printf("replay: %d inputs, no finding\n", runs);
    // Having run nothing counts as failure, for example with an empty directory.
    return runs > 0 ? 0 : 1;
}
