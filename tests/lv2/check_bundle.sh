#!/bin/sh
# The bundle through the stock LV2 tools. LV2_PATH names the build's bundle folder and
# /usr/lib/lv2. Usage: check_bundle.sh STEP BUNDLE WAV_CHECK WORK_DIR
set -eu
step=$1 bundle=$2 wav_check=$3 work=$4
uri=urn:varlo:string
mkdir -p "$work"
silence() { # a 2 s silent input (one per step: ctest runs them at once); lv2file takes its rate and length from it
  sox -n -r 48000 -c 1 -b 16 "$work/silence_$step.wav" trim 0 2
}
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
    echo "$out" | grep -q "Bowed string"
    for symbol in midi_in in out r_out b_force b_vel b_grip b_pos pitch s_feed s_lpf br_feed br_lpf r_feed r_lpf \
                  br_len r_len r_ratio s_imped mode bend_range attack release note_force note_speed bow_noise level resets; do
      echo "$out" | grep -q "Symbol: *$symbol\$" || { echo "lv2info shows no port $symbol"; exit 1; }
    done ;;
  render_silent)
    silence
    lv2file -i "$work/silence_$step.wav" -o "$work/defaults.wav" "$uri"
    "$wav_check" "$work/defaults.wav" silent ;;
  render_drone)
    silence
    lv2file -i "$work/silence_$step.wav" -o "$work/drone.wav" -p s_feed:9.95 -p b_force:5 -p b_vel:15 -p pitch:4 -p level:24 "$uri"
    "$wav_check" "$work/drone.wav" sounds 0.01 ;;
  render_preset)
    silence
    lv2file -i "$work/silence_$step.wav" -o "$work/preset.wav" -P "Bowed string" -p b_force:5 -p b_vel:15 "$uri"
    "$wav_check" "$work/preset.wav" sounds 0.01 ;;
  *) echo "unknown step $step" >&2; exit 2 ;;
esac
