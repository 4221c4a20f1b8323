// FNV-1a, 64 bits, over the bytes of each sample a digest program prints: builds for other
// platforms are compared by these.
#ifndef TESTS_ABI_DIGEST_H
#define TESTS_ABI_DIGEST_H

#include <stdint.h>
#include <string.h>

struct Digest {
    uint64_t hash = 0xcbf29ce484222325ull;
    int64_t nonzero = 0;
    void add(float v) {
        uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        for (int i = 0; i < 4; ++i) {
            hash ^= (bits >> (8 * i)) & 0xFF;
            hash *= 0x100000001b3ull;
        }
        if (v != 0.0f) ++nonzero;
    }
};

#endif
