#!/usr/bin/env bash
# Runs a command while other processes keep some cores busy, to see how a
# benchmark behaves on a loaded machine, then stops them.
#
#   bench/support/with_busy_cores.sh CORES COMMAND...
#
# CORES is a taskset list ("4-7"): one busy loop is pinned to each core of it.
# The loops stop when the command ends (by the pids started here), and in any
# case after ZELK_BUSY_LIMIT seconds (default 1800).
# Example: half of an 8-core machine busy, the benchmark on all of it:
#   bench/support/with_busy_cores.sh 4-7 taskset -c 0-7 build-bench/bench/sharded_lock_bench
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,11p' "$0" >&2; exit 2; }
CORES=$1
shift
LIMIT=${ZELK_BUSY_LIMIT:-1800}

cpus=()
for part in ${CORES//,/ }; do
  if [[ $part == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cpus+=("$c"); done
  else
    cpus+=("$part")
  fi
done

pids=()
stop() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop EXIT INT TERM
for c in "${cpus[@]}"; do
  timeout "$LIMIT" taskset -c "$c" sh -c 'while :; do :; done' &
  pids+=("$!")
done
echo "busy loops on cores ${CORES} (pids ${pids[*]}); load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
status=0
"$@" || status=$?
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit "$status"
