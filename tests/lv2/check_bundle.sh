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
    done ;;
  *) echo "unknown step $step" >&2; exit 2 ;;
esac
