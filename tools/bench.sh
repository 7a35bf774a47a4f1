#!/usr/bin/env bash
# Times whole conversions against the floor of any converter that replaces
# its file durably: replace_floor, which reads a file of the HFE file's size
# (2089984 bytes) and replaces the output with it through the same call as
# trackloom (temporary file, flush, rename, flush of the directory), and
# nothing else; and, for scale, cp of that file and dd flushing it to the
# medium, on the same machine in the same run. Prints the median wall time
# of each, the ratios, and the peak resident memory of a conversion and the
# smallest cap on the address space under which it finishes.
#
# The reading back of a disk by trackloom-read is timed in the same rounds,
# against the same floor with the size of a DSK file (860160 bytes): a clean
# disk, and one with 30 data fields rewritten at bit offsets, as a computer
# writes them through an emulator.
#
#   tools/bench.sh [TRACKLOOM...]
#
# TRACKLOOM defaults to the program of the bench preset, which the script
# builds; the inputs are always made by that build's make_bench_inputs.
# Several programs (an older build and a newer one, say) are timed in the
# same rounds, so their ratios compare within one run.
# hyperfine runs the runs of one command one after another, so the script
# alternates by rounds instead: each round times cp and then, for every
# program, the DSK and the AIM conversion, and the medians pool the runs of
# all rounds. The floor is that of the bench preset's build.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=20
runs_per_round=4
hfe_size=2089984
dsk_size=860160

needed=()
command -v hyperfine >/dev/null || needed+=(hyperfine)
command -v jq >/dev/null || needed+=(jq)
[ -x /usr/bin/time ] || needed+=(time)
if [ ${#needed[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}"
fi

cmake --workflow --preset bench >/dev/null
programs=()
for program in "${@:-out/bench/trackloom}"; do programs+=("$(realpath "$program")"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

out/bench/bench/make_bench_inputs "$work"
head -c "$hfe_size" /dev/urandom >"$work/copy.src"
head -c "$dsk_size" /dev/urandom >"$work/dsk.src"
reader=$(realpath out/bench/trackloom-read)

# A conversion flushes its file to the medium before it reports "Done", so
# the copy that compares with it fairly flushes too.
commands=(-n floor "out/bench/bench/replace_floor $work/copy.src $work/floor.hfe")
commands+=(-n cp "cp $work/copy.src $work/copy.hfe")
commands+=(-n dd "dd if=$work/copy.src of=$work/copy.hfe bs=4M conv=fsync status=none")
commands+=(-n floor_dsk "out/bench/bench/replace_floor $work/dsk.src $work/floor.dsk $dsk_size")
commands+=(-n read_clean "$reader -q -o $work/clean.dsk $work/disk.hfe")
commands+=(-n read_rewritten "$reader -q -o $work/rewritten.dsk $work/rewritten.hfe")
for i in "${!programs[@]}"; do
  commands+=(-n "dsk$i" "${programs[$i]} $work/disk.dsk $work/out.hfe")
  commands+=(-n "aim$i" "${programs[$i]} $work/disk.aim $work/out.hfe")
done
for ((r = 1; r <= rounds; r++)); do
  hyperfine -N --style none --warmup 2 --runs "$runs_per_round" \
    --export-json "$work/round$r.json" "${commands[@]}" >"$work/hyperfine.log" 2>&1 ||
    { cat "$work/hyperfine.log"; exit 1; }
done

# Median over the runs of all rounds, in seconds.
median() {
  jq -s --arg name "$1" '
    [.[].results[] | select(.command == $name) | .times[]] | sort
    | if length % 2 == 1 then .[length / 2 | floor]
      else (.[length / 2 - 1] + .[length / 2]) / 2 end' "$work"/round*.json
}
peak_kib() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}
# The smallest cap on the address space (prlimit --as) under which the
# command finishes, found by halving in steps of 256 KiB up to 64 MiB.
smallest_address_space() {
  local low=1 high=256 mid
  prlimit --as=$((high << 18)) "$@" >/dev/null 2>&1 || { echo "over 64 MiB"; return; }
  while ((low < high)); do
    mid=$(((low + high) / 2))
    if prlimit --as=$((mid << 18)) "$@" >/dev/null 2>&1; then high=$mid; else low=$((mid + 1)); fi
  done
  awk -v steps="$low" 'BEGIN {printf "%.2f MiB\n", steps / 4}'
}

floor=$(median floor)
cp=$(median cp)
dd=$(median dd)
echo "runs: $((rounds * runs_per_round)) per command, in $rounds alternating rounds"
printf 'floor, a durable replacement of %d bytes: median %.3f ms\n' "$hfe_size" \
  "$(awk -v t="$floor" 'BEGIN {print t * 1e3}')"
printf 'cp of %d bytes: median %.3f ms, peak resident memory %s KiB\n' "$hfe_size" \
  "$(awk -v t="$cp" 'BEGIN {print t * 1e3}')" "$(peak_kib cp "$work/copy.src" "$work/copy.hfe")"
printf 'dd conv=fsync of %d bytes: median %.3f ms\n' "$hfe_size" \
  "$(awk -v t="$dd" 'BEGIN {print t * 1e3}')"
for i in "${!programs[@]}"; do
  exe=${programs[$i]}
  echo "program: $exe"
  awk -v dsk="$(median "dsk$i")" -v aim="$(median "aim$i")" -v floor="$floor" -v cp="$cp" \
    -v dd="$dd" 'BEGIN {
    printf "  median wall time: DSK %.3f ms, AIM %.3f ms\n", dsk * 1e3, aim * 1e3
    printf "  ratio to the floor: DSK %.2f, AIM %.2f\n", dsk / floor, aim / floor
    printf "  ratio to cp: DSK %.2f, AIM %.2f\n", dsk / cp, aim / cp
    printf "  ratio to dd conv=fsync: DSK %.2f, AIM %.2f\n", dsk / dd, aim / dd
  }'
  echo "  peak resident memory: DSK $(peak_kib "$exe" "$work/disk.dsk" "$work/out.hfe") KiB," \
    "AIM $(peak_kib "$exe" "$work/disk.aim" "$work/out.hfe") KiB"
  echo "  smallest address space: DSK $(smallest_address_space "$exe" "$work/disk.dsk" "$work/out.hfe")," \
    "AIM $(smallest_address_space "$exe" "$work/disk.aim" "$work/out.hfe")"
done
floor_dsk=$(median floor_dsk)
echo "program: $reader"
awk -v clean="$(median read_clean)" -v rewritten="$(median read_rewritten)" -v floor="$floor_dsk" 'BEGIN {
  printf "  floor, a durable replacement of 860160 bytes: median %.3f ms\n", floor * 1e3
  printf "  median wall time: clean %.3f ms, 30 rewritten %.3f ms\n", clean * 1e3, rewritten * 1e3
  printf "  ratio to the floor: clean %.2f, 30 rewritten %.2f\n", clean / floor, rewritten / floor
}'
echo "  peak resident memory: clean $(peak_kib "$reader" -q -o "$work/clean.dsk" "$work/disk.hfe") KiB," \
  "30 rewritten $(peak_kib "$reader" -q -o "$work/rewritten.dsk" "$work/rewritten.hfe") KiB"
echo "  smallest address space: clean $(smallest_address_space "$reader" -q -o "$work/clean.dsk" "$work/disk.hfe")," \
  "30 rewritten $(smallest_address_space "$reader" -q -o "$work/rewritten.dsk" "$work/rewritten.hfe")"
