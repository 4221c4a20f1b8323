// Counts the allocations a Windows plug-in DLL makes while counting is on, as
// tests/support/count_allocations.h does on Linux. A DLL links its own C++ runtime, so no
// operator new or malloc of the host program sees them: instead `watch` points the DLL's
// imports of the C runtime's and the system's allocators at counting versions (its
// operator new, its thread library and its own code all reach the heap through them).
// Include it in one file of a Windows test program, and watch each DLL once loaded.
#ifndef TESTS_PLUGINS_COUNT_DLL_ALLOCATIONS_H
#define TESTS_PLUGINS_COUNT_DLL_ALLOCATIONS_H

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace count_allocations {
// Only the thread that turned counting on is counted: the one that calls process. (The
// plug-in's own threads allocate as they start, and may start while it processes.)
inline std::atomic<DWORD> g_thread{0};
inline std::atomic<long> g_calls{0};
inline void counted() {
    const DWORD thread = g_thread.load(std::memory_order_relaxed);
    if (thread != 0 && thread == GetCurrentThreadId()) g_calls.fetch_add(1, std::memory_order_relaxed);
}
inline void counting(bool on) { g_thread.store(on ? GetCurrentThreadId() : 0, std::memory_order_relaxed); }
inline long calls() { return g_calls.load(); }

// Each counting version calls the host program's own import of the same function: the
// same DLL's, so what the plug-in frees it may have had from either.
inline void* countedMalloc(size_t n) { return counted(), malloc(n); }
inline void* countedCalloc(size_t n, size_t size) { return counted(), calloc(n, size); }
inline void* countedRealloc(void* p, size_t n) { return counted(), realloc(p, n); }
inline void countedFree(void* p) {
    if (p != nullptr) counted();
    free(p);
}
inline char* countedStrdup(const char* s) { return counted(), _strdup(s); }
inline void* countedAlignedMalloc(size_t n, size_t alignment) { return counted(), _aligned_malloc(n, alignment); }
inline void* countedAlignedRealloc(void* p, size_t n, size_t alignment) {
    return counted(), _aligned_realloc(p, n, alignment);
}
inline void countedAlignedFree(void* p) {
    if (p != nullptr) counted();
    _aligned_free(p);
}
inline LPVOID WINAPI countedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) { return counted(), HeapAlloc(heap, flags, n); }
inline LPVOID WINAPI countedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID p, SIZE_T n) {
    return counted(), HeapReAlloc(heap, flags, p, n);
}
inline BOOL WINAPI countedHeapFree(HANDLE heap, DWORD flags, LPVOID p) {
    if (p != nullptr) counted();
    return HeapFree(heap, flags, p);
}
inline LPVOID WINAPI countedVirtualAlloc(LPVOID at, SIZE_T n, DWORD type, DWORD protect) {
    return counted(), VirtualAlloc(at, n, type, protect);
}
inline HLOCAL WINAPI countedLocalAlloc(UINT flags, SIZE_T n) { return counted(), LocalAlloc(flags, n); }

// Points the module's imports of those functions at the counting versions; returns how
// many it changed (0: nothing would be counted).
inline int watch(void* module) {
    struct Hook {
        const char* name;
        void* counting;
    };
    const Hook hooks[] = {
        {"malloc", reinterpret_cast<void*>(&countedMalloc)},
        {"calloc", reinterpret_cast<void*>(&countedCalloc)},
        {"realloc", reinterpret_cast<void*>(&countedRealloc)},
        {"free", reinterpret_cast<void*>(&countedFree)},
        {"_strdup", reinterpret_cast<void*>(&countedStrdup)},
        {"_aligned_malloc", reinterpret_cast<void*>(&countedAlignedMalloc)},
        {"_aligned_realloc", reinterpret_cast<void*>(&countedAlignedRealloc)},
        {"_aligned_free", reinterpret_cast<void*>(&countedAlignedFree)},
        {"HeapAlloc", reinterpret_cast<void*>(&countedHeapAlloc)},
        {"HeapReAlloc", reinterpret_cast<void*>(&countedHeapReAlloc)},
        {"HeapFree", reinterpret_cast<void*>(&countedHeapFree)},
        {"VirtualAlloc", reinterpret_cast<void*>(&countedVirtualAlloc)},
        {"LocalAlloc", reinterpret_cast<void*>(&countedLocalAlloc)},
    };
    auto* base = static_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return 0;
    int changed = 0;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
        // The names are in the lookup table; the addresses the loader wrote, in the other.
        const auto* names =
            reinterpret_cast<const IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = reinterpret_cast<const char*>(
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
            for (const Hook& hook : hooks) {
                if (strcmp(name, hook.name) != 0) continue;
                DWORD was = 0;
                if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was)) break;
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook.counting);
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
                ++changed;
            }
        }
    }
    return changed;
}
} // namespace count_allocations

#endif
