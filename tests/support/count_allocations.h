// Replaces malloc, calloc, realloc, the aligned allocators, free and operator new and
// delete of the whole program (shared libraries included: they resolve theirs to these)
// with versions that count while counting is on. Include it in one file of a program
// that is not built with the sanitizers (they replace the allocator themselves).
#ifndef TESTS_SUPPORT_COUNT_ALLOCATIONS_H
#define TESTS_SUPPORT_COUNT_ALLOCATIONS_H

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <new>

namespace count_allocations {
inline std::atomic<bool> g_counting{false};
inline std::atomic<long> g_calls{0};
inline void counted() {
    if (g_counting.load(std::memory_order_relaxed)) g_calls.fetch_add(1, std::memory_order_relaxed);
}
inline void counting(bool on) { g_counting.store(on, std::memory_order_relaxed); }
inline long calls() { return g_calls.load(); }
} // namespace count_allocations

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

// clang-format off
extern "C" {
void* malloc(size_t n) { count_allocations::counted(); return __libc_malloc(n); }
void* calloc(size_t n, size_t size) { count_allocations::counted(); return __libc_calloc(n, size); }
void* realloc(void* p, size_t n) { count_allocations::counted(); return __libc_realloc(p, n); }
void* memalign(size_t alignment, size_t n) { count_allocations::counted(); return __libc_memalign(alignment, n); }
void* aligned_alloc(size_t alignment, size_t n) { count_allocations::counted(); return __libc_memalign(alignment, n); }
int posix_memalign(void** p, size_t alignment, size_t n) {
    count_allocations::counted();
    *p = __libc_memalign(alignment, n);
    return *p != nullptr ? 0 : ENOMEM;
}
void free(void* p) { if (p != nullptr) count_allocations::counted(); __libc_free(p); }
}
void* operator new(size_t n) {
    count_allocations::counted();
    if (void* p = __libc_malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { count_allocations::counted(); return __libc_malloc(n != 0 ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { count_allocations::counted(); return __libc_malloc(n != 0 ? n : 1); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
// clang-format on

#endif
