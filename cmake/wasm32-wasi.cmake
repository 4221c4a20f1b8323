# WebAssembly for the browser's audio worklet: clang-14 with wasm-ld and Debian's WASI
# sysroot (wasi-libc, libc++-14-dev-wasm32, libclang-rt-14-dev-wasm32). The page's module
# is a "reactor": no main, its functions exported, nothing imported.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(VARLO_WEB ON)

set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_EXECUTABLE_SUFFIX .wasm)
# Static libraries and the linked model only; nothing is loaded at run time.
set_property(GLOBAL PROPERTY TARGET_SUPPORTS_SHARED_LIBS FALSE)

# SIMD128 for the two-sample lanes; float-to-int conversions that saturate instead of
# trapping (the model never converts a value out of range, but a trap would stop the
# page's sound for good); bulk memory for memcpy and memset. Chromium and Firefox have
# all three. No exceptions: libc++ for wasm32 is built without them.
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off -msimd128 -mnontrapping-fptoint -mbulk-memory -msign-ext -ftls-model=local-exec")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off -msimd128 -mnontrapping-fptoint -mbulk-memory -msign-ext -ftls-model=local-exec -fno-exceptions")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
