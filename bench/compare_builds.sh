#!/bin/bash
# Two builds of tesk_bench against each other on one pinned core: the runs alternate between the
# two binaries (so that a busy machine slows both alike), and the fastest run of each workload is
# kept. Prints each workload's times, their ratio, and the arithmetic floor the table gives.
#
#     bench/compare_builds.sh OLD/bench/tesk_bench NEW/bench/tesk_bench 'computeHistogram|peak' 5
#
# CORE (default 3) picks the core, MIN_TIME (default 0.5) the seconds of each run. Include "peak"
# in the filter for the floors.
set -euo pipefail
printf "%-72s %10s %10s %6s %8s %8s\n" workload "old ms" "new ms" ratio old/fl new/fl
old="$1"; new="$2"; filter="$3"; rounds="${4:-5}"
for round in $(seq "$rounds"); do
    for side in old new; do
        binary=$([ "$side" = old ] && echo "$old" || echo "$new")
        taskset -c "${CORE:-3}" "$binary" --benchmark_filter="$filter" \
            --benchmark_min_time="${MIN_TIME:-0.5}" 2>/dev/null \
            | grep ' ms ' | sed -E 's/  +/|/g' | awk -F'|' -v side="$side" '{print side "|" $1 "|" $2 "|" $5}'
    done
done | awk -F'|' '
    { key = $1 SUBSEP $2; if (!(key in best) || $3 + 0 < best[key]) best[key] = $3 + 0
      floor[$2] = $4 + 0; names[$2] = 1 }
    END { for (n in names) {
              o = best["old" SUBSEP n]; w = best["new" SUBSEP n]
              printf "%-72s %10.3f %10.3f %6.3f %8s %8s\n", n, o, w, (o > 0 ? w / o : 0),
                     (floor[n] > 0 ? sprintf("%.2f", o / floor[n]) : "-"), (floor[n] > 0 ? sprintf("%.2f", w / floor[n]) : "-") } }' \
    | sort
