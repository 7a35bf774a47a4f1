#!/usr/bin/env bash
# Times the stages of two builds side by side: runs the stage benchmarks of
# one build and then of the other, ROUNDS times (15 unless given), and
# prints for each stage the median time of each build and their ratio. On a
# machine shared with other work the load changes from minute to minute;
# taking turns puts both builds under the same load.
#
#   bench/compare_stages.sh OLD_BENCHMARKS NEW_BENCHMARKS [ROUNDS]
#
# For example, against an older commit built in a folder of its own:
#
#   git worktree add /tmp/old COMMIT && (cd /tmp/old && cmake --workflow --preset bench)
#   bench/compare_stages.sh /tmp/old/out/bench/bench/trackloom_benchmarks \
#     out/bench/bench/trackloom_benchmarks
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OLD_BENCHMARKS NEW_BENCHMARKS [ROUNDS]" >&2
  exit 2
fi
builds=("$1" "$2")
rounds=${3:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for ((r = 1; r <= rounds; r++)); do
  for b in 0 1; do
    # CSV lines: "name",iterations,real_time,cpu_time,time_unit,...
    "${builds[$b]}" --benchmark_format=csv 2>/dev/null | grep '^"' |
      awk -F, -v build="$b" '{gsub(/"/, "", $1); print build, $1, $3, $5}' >>"$work/times"
  done
done

echo "medians of $rounds runs of each build, taking turns; real time per run of the stage"
printf '%-26s %12s %12s %8s\n' stage old new old/new
awk '!seen[$2]++ {print $2}' "$work/times" >"$work/stages"
while read -r stage; do
  for b in 0 1; do
    awk -v build="$b" -v stage="$stage" '$1 == build && $2 == stage {print $3, $4}' "$work/times" |
      sort -g | awk '{t[NR] = $1; unit = $2} END {
        m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; print m, unit}' \
        >"$work/median$b"
  done
  read -r old unit <"$work/median0"
  read -r new _ <"$work/median1"
  awk -v s="$stage" -v o="$old" -v n="$new" -v u="$unit" \
    'BEGIN {printf "%-26s %9.0f %s %9.0f %s %8.2f\n", s, o, u, n, u, o / n}'
done <"$work/stages"
