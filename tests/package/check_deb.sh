#!/usr/bin/env bash
# The Debian package as a user gets it: unpacked into a scratch root (dpkg-deb -x), its
# control fields, its exact file list, and every plug-in found there by that format's own
# scanner: lv2ls for the LV2, Ardour's VST3 scanner, our CLAP host (tests/plugins) for the
# CLAP; our VST3 host too. A package of another architecture (arm64 here) gets what can be
# checked from this machine: the layout, the machine of every binary, lv2ls (it reads only
# the .ttl files), and our CLAP and VST3 hosts and the renderer under the tree's emulator.
#   check_deb.sh DEB ARCH VERSION BUILT_CLAP CLAP_HOST VST3_HOST [EMULATOR...]
# Exit code 77 (skipped) when the package has not been made: ./run package makes it, and
# ./run test makes it before the suites.
set -euo pipefail
deb=$1 arch=$2 version=$3 built_clap=$4 clap_host=$5 vst3_host=$6
shift 6
emulator=("$@")

fail() { echo "check_deb: $(basename "$deb"): $*" >&2; exit 1; }

[ -f "$deb" ] || { echo "check_deb: no $deb (./run package makes it)"; exit 77; }
[ "$deb" -nt "$built_clap" ] || fail "older than this tree's build ($built_clap): run ./run package again"

root=$(mktemp -d "${TMPDIR:-/tmp}/varlo-deb-XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/fs"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = varlo ] || fail "Package is \"$(field Package)\""
[ "$(field Version)" = "$version" ] || fail "Version is \"$(field Version)\", not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is \"$(field Architecture)\", not $arch"
[ "$(field Section)" = sound ] || fail "Section is \"$(field Section)\", not sound"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
# Depends comes from what the binaries link: the C and C++ runtimes, the renderer's
# libsndfile, the program's ALSA.
depends=$(field Depends)
for library in libc6 libstdc++6 libsndfile1 libasound2; do
  [[ ", $depends," == *", $library "* ]] || fail "Depends ($depends) names no $library"
done

case $arch in
  amd64) triplet=x86_64-linux machine="Advanced Micro Devices X86-64" ;;
  arm64) triplet=aarch64-linux machine="AArch64" ;;
  *) fail "no checks for the architecture $arch" ;;
esac
expected="usr/bin/varlo
usr/bin/varlo-render
usr/lib/clap/varlo.clap
usr/lib/lv2/varlo.lv2/manifest.ttl
usr/lib/lv2/varlo.lv2/presets.ttl
usr/lib/lv2/varlo.lv2/varlo.so
usr/lib/lv2/varlo.lv2/varlo.ttl
usr/lib/lv2/varlo.lv2/varlo_lv2.so
usr/lib/lv2/varlo.lv2/varlo_ui.so
usr/lib/varlo/varlo-render
usr/lib/varlo/varlo.so
usr/lib/vst3/varlo.vst3/Contents/$triplet/varlo.so
usr/share/applications/varlo.desktop
usr/share/doc/varlo/changelog.gz
usr/share/doc/varlo/copyright
usr/share/man/man1/varlo-render.1.gz
usr/share/man/man1/varlo.1.gz"
found=$(cd "$root/fs" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$found" = "$expected" ] || fail "the files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$found") || true)"
[ "$(readlink "$root/fs/usr/bin/varlo-render")" = ../lib/varlo/varlo-render ] || fail "usr/bin/varlo-render is no link to ../lib/varlo/varlo-render"

# Every binary for the package's machine, stripped, with no path of the build tree in it.
for binary in usr/bin/varlo usr/lib/varlo/varlo-render usr/lib/varlo/varlo.so usr/lib/clap/varlo.clap \
  usr/lib/lv2/varlo.lv2/varlo.so usr/lib/lv2/varlo.lv2/varlo_lv2.so usr/lib/lv2/varlo.lv2/varlo_ui.so \
  usr/lib/vst3/varlo.vst3/Contents/$triplet/varlo.so; do
  header=$(readelf -h "$root/fs/$binary") || fail "$binary is not an ELF file"
  grep -q "Machine: *$machine\$" <<<"$header" || fail "$binary is not for $machine: $(grep Machine <<<"$header")"
  # (Read whole before grep: with pipefail, grep -q ending a pipe early could fail it.)
  sections=$(readelf -S "$root/fs/$binary")
  ! grep -q '\.debug_info' <<<"$sections" || fail "$binary is not stripped"
  dynamic=$(readelf -d "$root/fs/$binary")
  ! grep -qE 'R(UN)?PATH' <<<"$dynamic" || fail "$binary keeps a search path of the build: $(grep -E 'R(UN)?PATH' <<<"$dynamic")"
done

command -v desktop-file-validate >/dev/null || fail "no desktop-file-validate (./run deps installs desktop-file-utils)"
desktop-file-validate "$root/fs/usr/share/applications/varlo.desktop" || fail "the desktop entry does not validate"
grep -qx 'Exec=varlo' "$root/fs/usr/share/applications/varlo.desktop" || fail "the desktop entry does not start varlo"
man_page=$(gzip -dc "$root/fs/usr/share/man/man1/varlo-render.1.gz")
grep -q "^\.TH VARLO-RENDER \"1\" .*\"varlo-render $version\"" <<<"$man_page" || fail "the man page is not varlo-render's $version"
grep -q 'list\\-pins' <<<"$man_page" || fail "the man page lists no options"
program_page=$(gzip -dc "$root/fs/usr/share/man/man1/varlo.1.gz")
grep -q "^\.TH VARLO \"1\" \"\" \"varlo $version\"" <<<"$program_page" || fail "the program's man page is not varlo's $version"
changelog=$(gzip -dc "$root/fs/usr/share/doc/varlo/changelog.gz")
grep -q "^## \[$version\]" <<<"$changelog" || fail "the changelog has no $version"

# The renderer through its link in /usr/bin finds the module in its own folder.
render=("${emulator[@]}" "$root/fs/usr/bin/varlo-render")
[ "$("${render[@]}" --version)" = "varlo-render $version" ] || fail "varlo-render --version: $("${render[@]}" --version 2>&1)"
"${render[@]}" --list-pins >"$root/pins" 2>&1 || fail "varlo-render --list-pins: $(cat "$root/pins")"
grep -q '^17 *r\.out *out' "$root/pins" || fail "varlo-render --list-pins lists no pin \"r.out\": $(cat "$root/pins")"

# LV2: lv2ls and lv2info read the bundle's descriptions (for any architecture): the
# plug-in and its window.
lv2=$(LV2_PATH="$root/fs/usr/lib/lv2" lv2ls)
[ "$lv2" = "urn:varlo:string" ] || fail "lv2ls with LV2_PATH=usr/lib/lv2 finds \"$lv2\", not urn:varlo:string"
lv2_info=$(LV2_PATH="$root/fs/usr/lib/lv2" lv2info urn:varlo:string 2>/dev/null)
grep -q "Binary: .*/usr/lib/lv2/varlo.lv2/varlo_ui.so\$" <<<"$lv2_info" || fail "lv2info shows no window in varlo_ui.so: $lv2_info"

# VST3: Ardour's scanner loads the bundle (this machine's architecture only) and caches
# what it found.
if [ ${#emulator[@]} -eq 0 ]; then
  scanner=/usr/lib/ardour7/ardour-vst3-scanner
  [ -x "$scanner" ] || fail "no $scanner (./run deps installs ardour)"
  LD_LIBRARY_PATH=/usr/lib/ardour7 HOME="$root" XDG_CACHE_HOME="$root/cache" \
    "$scanner" -f "$root/fs/usr/lib/vst3/varlo.vst3" >"$root/scan.log" 2>&1 || fail "the VST3 scanner failed: $(cat "$root/scan.log")"
  grep -q 'Found Plugin: varlo bowed string' "$root/scan.log" || fail "the VST3 scanner found no plug-in: $(cat "$root/scan.log")"
  cache=$(cat "$root"/cache/ardour7/vst/*.v3i 2>/dev/null || true)
  for attribute in 'uid="2046504473616C636F6C727600000000"' 'name="varlo bowed string"' 'category="Instrument|Synth"' \
    "version=\"$version\"" 'n_outputs="2"' 'n_midi_inputs="1"'; do
    grep -qF "$attribute" <<<"$cache" || fail "the VST3 scanner's cache has no $attribute: $cache"
  done
  # Nothing the binaries link is missing on this machine.
  for binary in usr/bin/varlo usr/lib/varlo/varlo-render usr/lib/clap/varlo.clap usr/lib/lv2/varlo.lv2/varlo_lv2.so \
    usr/lib/lv2/varlo.lv2/varlo_ui.so usr/lib/vst3/varlo.vst3/Contents/$triplet/varlo.so; do
    libraries=$(ldd "$root/fs/$binary")
    ! grep -q 'not found' <<<"$libraries" || fail "$binary: $(grep 'not found' <<<"$libraries")"
  done
else
  echo "check_deb: the VST3 scanner runs on this machine's own architecture only: layout and machine checked"
fi

# CLAP: our host's every check on the packaged file.
VARLO_CLAP_FILE="$root/fs/usr/lib/clap/varlo.clap" "${emulator[@]}" "$clap_host" --gtest_brief=1 >"$root/clap.log" 2>&1 ||
  fail "the CLAP host fails on usr/lib/clap/varlo.clap:
$(tail -n 40 "$root/clap.log")"
# VST3: and our host's on the packaged bundle's module.
VARLO_VST3_FILE="$root/fs/usr/lib/vst3/varlo.vst3/Contents/$triplet/varlo.so" "${emulator[@]}" "$vst3_host" --gtest_brief=1 \
  >"$root/vst3.log" 2>&1 || fail "the VST3 host fails on usr/lib/vst3/varlo.vst3:
$(tail -n 40 "$root/vst3.log")"
echo "check_deb: $(basename "$deb"): $(grep -c . <<<"$found") files, every plug-in found"
