#!/usr/bin/env bash
# The HTTP client benchmark beside two load tools, h2load (HTTP/1.1) and wrk, all against one
# fake server process, with 32 connections and with 1. Installs h2load (nghttp2-client) and wrk
# with apt-get when missing. Prints each tool's rate and the client's ratio to it. Not run by CI.
#
# Usage: bench/http_client/baselines.sh [BUILD_DIR]   (a build with -DTESSALY_BENCH=ON)
set -euo pipefail
build=${1:-build}
bench=$build/bench/http_client/bench_http_client
server_bin=$build/bench/http_client/bench_fake_server
for f in "$bench" "$server_bin"; do
  [[ -x $f ]] || { echo "missing $f: build the targets bench_http_client and bench_fake_server" >&2; exit 1; }
done

need() {
  command -v "$1" >/dev/null 2>&1 && return
  echo "installing $2 for $1" >&2
  if [[ -z ${updated:-} ]]; then apt-get update -qq >&2; updated=1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >&2
}
need h2load nghttp2-client
need wrk wrk
command -v python3 >/dev/null 2>&1 || { echo "python3 is needed to read the benchmark's figures" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The server stops by itself when this script's end of its standard input closes.
mkfifo "$work/in" "$work/url"
"$server_bin" <"$work/in" >"$work/url" &
server_pid=$!
exec 9>"$work/in"
read -r -t 10 url <"$work/url" || { echo "the fake server did not start" >&2; exit 1; }
target=$url/v1/chat/completions

body='{"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false}'
printf '%s' "$body" >"$work/body.json"
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer key"
LUA

# Each run is bounded: a fixed count for h2load, a fixed time for wrk, and a timeout on both.
h2load_rate() {
  timeout 60 h2load --h1 -n "$2" -c "$1" -m 1 -t 1 -d "$work/body.json" \
    -H 'Content-Type: application/json' -H 'Authorization: Bearer key' "$target" |
    awk '/^finished in/ { for (i = 1; i <= NF; ++i) if ($(i + 1) ~ /^req\/s/) { gsub(",", "", $i); print $i } }'
}
wrk_rate() {
  timeout 60 wrk -t 1 -c "$1" -d 3s -s "$work/post.lua" "$target" | awk '/^Requests\/sec:/ { print $2 }'
}

TESSALY_BENCH_SERVER=$url "$bench" --benchmark_format=json --benchmark_out="$work/bench.json" \
  --benchmark_out_format=json >/dev/null

for slots in 32 1; do
  h2=$(h2load_rate "$slots" $((slots == 1 ? 5000 : 50000)))
  wr=$(wrk_rate "$slots")
  python3 - "$work/bench.json" "$slots" "$h2" "$wr" <<'PY'
import json, sys
path, slots, h2, wr = sys.argv[1], sys.argv[2], float(sys.argv[3] or 0), float(sys.argv[4] or 0)
runs = [b for b in json.load(open(path))["benchmarks"] if f"slots:{slots}/" in b["name"]]
if not runs:
    sys.exit(f"no benchmark run with {slots} slots")
b = runs[0]
client, bare = b["client_per_s"], b["bare_per_s"]
ratio = lambda a, c: f"{a / c:.2f}" if c else "n/a"
print(f"{slots} connection(s): client {client:,.0f}/s, bare curl-multi {bare:,.0f}/s, "
      f"h2load {h2:,.0f}/s, wrk {wr:,.0f}/s")
print(f"  client/curl-multi {ratio(client, bare)}  client/h2load {ratio(client, h2)}  "
      f"client/wrk {ratio(client, wr)}  client p50 {b['p50_us']:.0f} us "
      f"(curl-multi {b['bare_p50_us']:.0f} us)  CPU per call {b['cpu_us_per_call']:.1f} us "
      f"(curl-multi {b['bare_cpu_us_per_call']:.1f} us, ratio {b['cpu_ratio']:.2f})")
PY
done
