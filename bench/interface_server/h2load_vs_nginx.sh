#!/usr/bin/env bash
# GET /health on kept-alive connections, Tessaly beside nginx in the same run: HTTP/1.1
# (`h2load --h1`, 64 connections) and HTTP/2 with prior knowledge (`h2load`, 64 connections x 8
# streams). nginx answers the same JSON body and the same CORS headers with `return 200`, with as
# many worker processes as Tessaly has worker threads, on its own loopback ports, from its own
# temporary prefix. Target: Tessaly >= 0.8x nginx on both protocols. Installs h2load
# (nghttp2-client) and nginx with apt-get when they are missing. CI does not run it.
#
#   bench/interface_server/h2load_vs_nginx.sh [BUILD_DIR]     BUILD_DIR defaults to ./build
#
# SERVER=node (default): `tessaly start --desktop` in an empty temporary directory, on its fixed
#   port 5001 with one worker per processor. SERVER=program: bench_interface_server_serve, the
#   server alone on PORT (5093) with WORKERS workers (the number of processors).
# ROUNDS (3) rounds of each protocol, alternating the two servers; SECONDS_PER_RUN (6) after a
# second of warm-up; THREADS (4) h2load threads. PROFILE=1 then records Tessaly with perf during
# one more run of each protocol and prints the top costs (the data is kept in PERF_DIR when set). Use a Release build: a sanitizer build
# measures the sanitizers.
set -euo pipefail

build=${1:-build}
server=${SERVER:-node}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-6}
threads=${THREADS:-4}
nginx_h1_port=${NGINX_H1_PORT:-5091}
nginx_h2_port=${NGINX_H2_PORT:-5092}
target=0.8

install_missing() {
  local missing=()
  command -v h2load >/dev/null || missing+=(nghttp2-client)
  [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
  if ((${#missing[@]})); then
    # The package must not start a system nginx of its own.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" ||
      { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; }
  fi
}
install_missing

source "$(dirname "$0")/../processes.sh"

# --- Tessaly
workers=$(nproc)
if [[ $server == node ]]; then
  node=$(realpath "$build/src/main/tessaly")
  tessaly_port=5001
  port_free $tessaly_port || { echo "port $tessaly_port is taken" >&2; exit 2; }
  node_dir=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-h2load-XXXXXX")
  dirs+=("$node_dir")
  (cd "$node_dir" && exec "$node" start --desktop >out.txt 2>&1 </dev/null) &
  tessaly_pid=$!
else
  workers=${WORKERS:-$workers}
  tessaly_port=${PORT:-5093}
  port_free "$tessaly_port" || { echo "port $tessaly_port is taken" >&2; exit 2; }
  "$build/bench/interface_server/bench_interface_server_serve" "$tessaly_port" "$workers" 3600 \
    >/dev/null &
  tessaly_pid=$!
fi
pids+=("$tessaly_pid")
wait_health "$tessaly_port" "$tessaly_pid" || { echo "Tessaly did not answer" >&2; exit 1; }
body=$(curl -s "http://127.0.0.1:$tessaly_port/health" | sed 's/"uptime_seconds":[0-9]*/"uptime_seconds":0/')

# --- nginx, the same answer from `return 200`
for port in "$nginx_h1_port" "$nginx_h2_port"; do
  port_free "$port" || { echo "port $port is taken" >&2; exit 2; }
done
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-nginx-XXXXXX")
dirs+=("$prefix")
chmod 755 "$prefix"
location="location = /health {
      default_type application/json;
      add_header access-control-allow-origin \"*\";
      add_header access-control-expose-headers \"*\";
      add_header vary \"origin, access-control-request-method, access-control-request-headers\";
      return 200 '$body';
    }"
cat >"$prefix/nginx.conf" <<CONF
worker_processes $workers;
pid $prefix/nginx.pid;
error_log $prefix/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  server {
    listen 127.0.0.1:$nginx_h1_port;
    $location
  }
  server {
    listen 127.0.0.1:$nginx_h2_port http2;
    $location
  }
}
CONF
/usr/sbin/nginx -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
wait_health "$nginx_h1_port" "$nginx_pid" || { echo "nginx did not answer" >&2; cat "$prefix/error.log" >&2; exit 1; }

# run PROTOCOL PORT: requests per second of one h2load run; stops the script when any failed.
run() {
  local args=(-c 64 -t "$threads" -D "$seconds" --warm-up-time 1)
  if [[ $1 == h1 ]]; then args+=(--h1); else args+=(-m 8); fi
  local out
  out=$(h2load "${args[@]}" "http://127.0.0.1:$2/health" 2>&1)
  if ! grep -q ' 0 failed, 0 errored' <<<"$out" ||
    ! grep -qE '^status codes: [0-9]+ 2xx, 0 3xx, 0 4xx, 0 5xx' <<<"$out"; then
    echo "h2load $1 on port $2 saw failures:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/^finished in/ { gsub(",", "", $4); print $4 }' <<<"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "Tessaly ($server, $workers workers, port $tessaly_port) and nginx ($workers workers)," \
  "h2load $threads threads, ${seconds}s per run"
printf '%-6s %-5s %12s %12s %6s\n' round proto tessaly nginx ratio
declare -A t n
for proto in h1 h2; do
  t[$proto]=""
  n[$proto]=""
  nginx_port=$([[ $proto == h1 ]] && echo "$nginx_h1_port" || echo "$nginx_h2_port")
  for ((round = 1; round <= rounds; round++)); do
    a=$(run "$proto" "$tessaly_port")
    b=$(run "$proto" "$nginx_port")
    t[$proto]+="$a"$'\n'
    n[$proto]+="$b"$'\n'
    printf '%-6s %-5s %12.0f %12.0f %6s\n' "$round" "$proto" "$a" "$b" "$(ratio "$a" "$b")"
  done
done
echo
for proto in h1 h2; do
  a=$(printf '%s' "${t[$proto]}" | median)
  b=$(printf '%s' "${n[$proto]}" | median)
  r=$(ratio "$a" "$b")
  printf 'median %s  tessaly %10.0f req/s  nginx %10.0f req/s  ratio %s  target >= %s: %s\n' \
    "$proto" "$a" "$b" "$r" "$target" "$(awk -v r="$r" -v t="$target" 'BEGIN { print (r >= t) ? "within" : "below" }')"
done

if [[ ${PROFILE:-0} == 1 ]]; then
  mkdir -p "${PERF_DIR:-$prefix}"
  for proto in h1 h2; do
    data="${PERF_DIR:-$prefix}/perf-$proto.data"
    perf record -q -F 499 -g -p "$tessaly_pid" -o "$data" -- sleep "$((seconds - 1))" >/dev/null 2>&1 &
    perf_pid=$!
    run "$proto" "$tessaly_port" >/dev/null
    wait "$perf_pid" || true
    echo
    echo "--- top costs of Tessaly under $proto (self time, perf)"
    perf report -i "$data" --no-children --sort symbol --percent-limit 1.5 --stdio 2>/dev/null |
      grep -E '^ +[0-9.]+%' | head -30
  done
fi

stop "$nginx_pid" QUIT
if [[ $server == node ]]; then stop "$tessaly_pid" INT; else stop "$tessaly_pid" TERM; fi
pids=()
