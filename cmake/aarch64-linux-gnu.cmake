# 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu); the libraries are
# Debian's arm64 packages through multiarch (/usr/lib/aarch64-linux-gnu), and test
# programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The build machine's programs may run (sh, sox, the LV2 tools that only read files);
# libraries, headers and packages are the arm64 ones only.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# GCC on AArch64 fuses a * b + c into one rounding unless told not to. Every program
# here, not only those linking varlo_float_rules, is built without contraction: a test
# driver or signal generator that fused would feed the model other bits than x86-64 does.
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")

# ctest (and the tests that start other programs of this build) run them under qemu.
include(${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARLO_QEMU_AARCH64})
