#!/usr/bin/env python3
"""The Windows zip as a user gets it: its exact file list, and each binary a Windows file
for its machine (the module a 32-bit x86 DLL for the modular host, the VST3 and CLAP
64-bit x86 DLLs). Exit code 77 (skipped) when the zip has not been made: ./run package
makes it once the 64-bit Windows plug-ins are built.
    check_zip.py ZIP VERSION
"""
import os
import struct
import sys
import zipfile

I386, AMD64 = 0x14C, 0x8664


def machine(data):
    """The COFF machine of a PE file, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, pe + 4)[0]


def main():
    path, version = sys.argv[1], sys.argv[2]
    if not os.path.exists(path):
        print(f"check_zip: no {path} (./run package makes it)")
        return 77
    top = f"varlo-{version}-win/"
    binaries = {
        top + "varlo.dll": I386,
        top + "varlo.vst3/Contents/x86_64-win/varlo.vst3": AMD64,
        top + "varlo.clap": AMD64,
    }
    expected = sorted([top + "README.txt", *binaries])
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            print(f"check_zip: {path}: {bad} is damaged")
            return 1
        found = sorted(i.filename for i in z.infolist() if not i.is_dir())
        if found != expected:
            print(f"check_zip: {path} holds\n  " + "\n  ".join(found) + "\nnot\n  " + "\n  ".join(expected))
            return 1
        for name, wanted in binaries.items():
            got = machine(z.read(name))
            if got != wanted:
                print(f"check_zip: {name} is machine {got and hex(got)}, not {hex(wanted)}")
                return 1
        readme = z.read(top + "README.txt").decode("utf-8")
        for place in ("C:\\Program Files\\Common Files\\VST3", "C:\\Program Files\\Common Files\\CLAP", version):
            if place not in readme:
                print(f"check_zip: README.txt does not say {place}")
                return 1
    print(f"check_zip: {path}: {len(found)} files, each for its machine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
