# How this machine runs a program of the arm64 build: under qemu-user, with the loader, C
# library and C++ runtime of Debian's arm64 packages (libc6:arm64, libstdc++6:arm64), as
# on an arm64 Debian system. Not -L /usr/aarch64-linux-gnu: that prefix gives the cross
# toolchain's loader, which then finds the arm64 packages' newer libc through the
# system's library cache, and with the two mixed fork() hangs.
set(VARLO_QEMU_AARCH64 qemu-aarch64 -L /)
