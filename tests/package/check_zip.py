#!/usr/bin/env python3
"""The Windows zip as a user gets it: its exact file list, each binary a Windows file for
its machine (the module a 32-bit x86 DLL for the modular host, the VST3 and CLAP 64-bit x86
DLLs), and the plug-ins as unpacked from it passing our CLAP and VST3 hosts of the win64
tree under 64-bit Wine (the zip's DLLs are stripped of their debugging information): their
window tests on a virtual display, through DISPLAY_SCRIPT in its own prefix (as the win64
tree runs them), the others in PREFIX. Exit code 77 (skipped) when the zip has not been
made: ./run package makes it.
    check_zip.py ZIP VERSION WINE64 PREFIX CLAP_HOST.exe VST3_HOST.exe DISPLAY_SCRIPT XVFB DISPLAY_PREFIX
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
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


def windows_path(path):
    """The path as Wine's Z: drive names it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def host_passes(command, prefix, variable, plugin):
    """Runs one of our hosts under Wine on the plug-in; an empty string when all its checks pass."""
    env = dict(os.environ, WINEPREFIX=os.path.abspath(prefix), WINEDEBUG="-all")
    env[variable] = windows_path(plugin)
    name = f"{os.path.basename(command[-3])} {command[-1]}"
    try:
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", timeout=240)
    except subprocess.TimeoutExpired:
        return f"{name} took longer than 240 s"
    if (done.returncode != 0 or "[  PASSED  ]" not in done.stdout or "FAILED" in done.stdout
            or "0 tests from 0 test suites ran" in done.stdout):
        return f"{name} on {plugin}:\n" + "\n".join(done.stdout.splitlines()[-30:])
    return ""


def main():
    path, version, wine64, prefix, clap_host, vst3_host, display_script, xvfb, display_prefix = sys.argv[1:10]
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
        for needed in (wine64, clap_host, vst3_host, xvfb):
            if not os.path.exists(needed):
                print(f"check_zip: no {needed} (the win64 tree's hosts, Wine's 64-bit loader and Xvfb check the zip's plug-ins)")
                return 1
        scratch = tempfile.mkdtemp(prefix="varlo-zip-")
        try:
            z.extractall(scratch)
            for host, variable, plugin, window in (
                    (clap_host, "VARLO_CLAP_FILE", top + "varlo.clap", "ClapWindow.*"),
                    (vst3_host, "VARLO_VST3_FILE", top + "varlo.vst3/Contents/x86_64-win/varlo.vst3", "Vst3Window.*")):
                for command in ([wine64, host, "--gtest_brief=1", f"--gtest_filter=-{window}"],
                                [display_script, xvfb, display_prefix, wine64, host, "--gtest_brief=1",
                                 f"--gtest_filter={window}"]):
                    failed = host_passes(command, prefix, variable, os.path.join(scratch, plugin))
                    if failed:
                        print(f"check_zip: {failed}")
                        return 1
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    print(f"check_zip: {path}: {len(found)} files, each for its machine; the plug-ins pass our hosts under Wine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
