// The loop's four-sample lanes: process.cpp compiled once more with AVX2 (and without
// FMA), for x86-64 CPUs that have it; the module chooses them at run time.
#define VARLO_QUAD_UNIT 1
#include "string_model/process.cpp"
