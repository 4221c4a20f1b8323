// The allocation count a plug-in host of ours reads around process(): through the plug-in
// DLL's imports on Windows (it carries its own C++ runtime), by replacing the allocator
// elsewhere. Built with the sanitizers, whose allocator counts nothing here, the count is
// always zero and the hosts check the memory alone. Included by one source of a program.
#ifndef TESTS_PLUGINS_ALLOCATION_COUNT_H
#define TESTS_PLUGINS_ALLOCATION_COUNT_H

#if VARLO_COUNT_ALLOCATIONS && defined(_WIN32)
#include "tests/plugins/count_dll_allocations.h"
#elif VARLO_COUNT_ALLOCATIONS
#include "tests/support/count_allocations.h"
#else
namespace count_allocations {
inline void counting(bool) {}
inline long calls() { return 0; }
} // namespace count_allocations
#endif

#endif
