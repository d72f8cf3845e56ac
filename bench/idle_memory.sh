#!/usr/bin/env bash
# Idle memory of `tessaly start --desktop`: the node starts in an empty temporary directory, idles
# for 5 s after its ready line, and its Pss is read from /proc/PID/smaps_rollup. The baseline
# runs beside it in the same round: a program holding one RocksDB directory open with the
# library's defaults (bench_rocksdb_hold). Both are stopped with SIGINT after each round.
#
#   bench/idle_memory.sh [BUILD_DIR]      BUILD_DIR defaults to ./build
#
# Pss divides each shared page among the processes that map it, so it depends on what else runs
# (a baseline whose libraries other programs also map looks smaller); Rss (every mapped page) and
# Uss (the pages no other process maps) bound it from above and below.
#
# ROUNDS (3), IDLE_SECONDS (5), TESSALY_BENCH_BINARY (another build of the node to measure) and
# DETAIL=1 (the node's largest mappings by Pss) change the run. Figures are in kB.
set -euo pipefail

build=${1:-build}
node=${TESSALY_BENCH_BINARY:-$build/src/main/tessaly}
baseline=$build/bench/main/bench_rocksdb_hold
rounds=${ROUNDS:-3}
idle=${IDLE_SECONDS:-5}
target_kb=$((16 * 1024))
ready_text='Press Ctrl+C to stop'

for program in "$node" "$baseline"; do
  if [[ ! -x $program ]]; then
    echo "not built: $program" >&2
    exit 2
  fi
done
node=$(realpath "$node")
baseline=$(realpath "$baseline")

source "$(dirname "$0")/processes.sh"

# wait_ready FILE PID: until FILE holds the ready line (at most 20 s) or PID ends.
wait_ready() {
  local i
  for ((i = 0; i < 200; i++)); do
    grep -q "$ready_text" "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# field PID NAME: one field of smaps_rollup, in kB; Uss is the sum of the two private ones.
field() {
  if [[ $2 == Uss ]]; then
    awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" { n += $2 } END { print n }' \
      "/proc/$1/smaps_rollup"
  else
    awk -v name="$2:" '$1 == name { print $2 }' "/proc/$1/smaps_rollup"
  fi
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

node_pss=()
node_rss=()
node_uss=()
base_pss=()
base_rss=()
base_uss=()
printf '%-6s %9s %9s %9s %9s %9s %9s\n' round node_pss node_rss node_uss base_pss base_rss base_uss
for ((round = 1; round <= rounds; round++)); do
  node_dir=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-idle-XXXXXX")
  base_dir=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-idle-XXXXXX")
  dirs+=("$node_dir" "$base_dir")
  (cd "$node_dir" && exec "$node" start --desktop >out.txt 2>&1) &
  node_pid=$!
  (cd "$base_dir" && exec "$baseline" "$base_dir/baseline.db" >out.txt 2>&1) &
  base_pid=$!
  pids+=("$node_pid" "$base_pid")
  if ! wait_ready "$node_dir/out.txt" "$node_pid" || ! wait_ready "$base_dir/out.txt" "$base_pid"; then
    echo "round $round: a program did not reach its ready line" >&2
    cat "$node_dir/out.txt" "$base_dir/out.txt" >&2
    exit 1
  fi
  sleep "$idle"
  node_pss+=("$(field "$node_pid" Pss)")
  node_rss+=("$(field "$node_pid" Rss)")
  node_uss+=("$(field "$node_pid" Uss)")
  base_pss+=("$(field "$base_pid" Pss)")
  base_rss+=("$(field "$base_pid" Rss)")
  base_uss+=("$(field "$base_pid" Uss)")
  printf '%-6s %9s %9s %9s %9s %9s %9s\n' "$round" "${node_pss[-1]}" "${node_rss[-1]}" \
    "${node_uss[-1]}" "${base_pss[-1]}" "${base_rss[-1]}" "${base_uss[-1]}"
  if [[ ${DETAIL:-0} == 1 ]]; then
    awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]" }
         $1 == "Pss:" { pss[name] += $2 }
         END { for (n in pss) if (pss[n] >= 64) printf "         %8d kB  %s\n", pss[n], n }' \
      "/proc/$node_pid/smaps" | sort -rn
  fi
  stop "$node_pid" INT
  stop "$base_pid" INT
  pids=()
  rm -rf "$node_dir" "$base_dir"
  dirs=()
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
for kind in pss rss uss; do
  declare -n node_values="node_$kind" base_values="base_$kind"
  n=$(printf '%s\n' "${node_values[@]}" | median)
  b=$(printf '%s\n' "${base_values[@]}" | median)
  printf 'median %s  node %6d kB  baseline %6d kB  ratio %s\n' "${kind^}" "$n" "$b" "$(ratio "$n" "$b")"
  [[ $kind == pss ]] && node_pss_median=$n
  unset -n node_values base_values
done
printf 'target: node Pss <= %d kB: %s\n' "$target_kb" \
  "$([[ $node_pss_median -le $target_kb ]] && echo within || echo over)"
