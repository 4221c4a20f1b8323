#!/bin/sh
# The bundle through the stock LV2 tools. LV2_PATH names the build's bundle folder and
# /usr/lib/lv2. Usage: check_bundle.sh STEP BUNDLE
set -eu
step=$1 bundle=$2
uri=urn:varlo:string
case "$step" in
  validate)
    out=$(cd "$bundle" && lv2_validate manifest.ttl varlo.ttl presets.ttl 2>&1) || { echo "$out"; exit 1; }
    echo "$out"
    echo "$out" | grep -q "Found 0 errors" ;;
  list)
    lv2ls | grep -qx "$uri" || { echo "lv2ls does not list $uri:"; lv2ls; exit 1; } ;;
  info)
    out=$(lv2info "$uri" 2>/dev/null)
    echo "$out" | grep -q "Class: *Instrument Plugin"
    for preset in "Bowed legato" "Détaché" "Soft sul tasto" "Pizzicato-like" "Drone pad"; do
      echo "$out" | grep -q "$preset" || { echo "lv2info shows no preset $preset"; exit 1; }
    done
    for symbol in midi_in in out r_out b_force b_vel b_grip b_pos pitch s_feed s_lpf br_feed br_lpf r_feed r_lpf \
                  br_len r_len r_ratio s_imped mode bend_range attack release note_force note_speed bow_noise level resets \
                  stroke pressure vibrato vibrato_rate slide mpe mpe_bend_range width body output; do
      echo "$out" | grep -q "Symbol: *$symbol\$" || { echo "lv2info shows no port $symbol"; exit 1; }
    done
    # The window, where the tree builds one: an X11 window in its own binary.
    if [ -f "$bundle/varlo_ui.so" ]; then
      echo "$out" | grep -q "^[[:space:]]*urn:varlo:string#ui\$" || { echo "lv2info shows no window"; exit 1; }
      echo "$out" | grep -q "Class: *http://lv2plug.in/ns/extensions/ui#X11UI\$" || { echo "the window is no X11UI"; exit 1; }
      echo "$out" | grep -q "Binary: .*/varlo_ui.so\$" || { echo "the window's binary is not varlo_ui.so"; exit 1; }
    fi ;;
  binaries)
    # Each binary exports its format's entry alone; the plug-in's needs no X11 or OpenGL
    # (the window's binary carries them), so hosts that run it without a window load no GUI
    # library for it.
    exports() { readelf --dyn-syms -W "$1" | awk '$5 == "GLOBAL" && $7 != "UND" { print $8 }' | sed 's/@.*//' | sort -u; }
    [ "$(exports "$bundle/varlo_lv2.so")" = lv2_descriptor ] || { echo "varlo_lv2.so exports: $(exports "$bundle/varlo_lv2.so")"; exit 1; }
    needed=$(readelf -d "$bundle/varlo_lv2.so" | grep NEEDED)
    ! echo "$needed" | grep -qiE 'libX|libGL' || { echo "varlo_lv2.so needs a GUI library: $needed"; exit 1; }
    if [ -f "$bundle/varlo_ui.so" ]; then
      [ "$(exports "$bundle/varlo_ui.so")" = lv2ui_descriptor ] || { echo "varlo_ui.so exports: $(exports "$bundle/varlo_ui.so")"; exit 1; }
    fi ;;
  *) echo "unknown step $step" >&2; exit 2 ;;
esac
