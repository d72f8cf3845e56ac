#!/usr/bin/env bash
# Memory of idle kept-alive connections: COUNT (10,000) loopback connections, each after one
# GET /health answer, held open by bench_idle_connections; the server's RSS growth per
# connection, for Tessaly and, in the same run, for nginx with the same number of workers
# (all its processes summed). Target: Tessaly <= 16 KiB per idle connection.
#
#   bench/interface_server/idle_connections.sh [BUILD_DIR]      BUILD_DIR defaults to ./build
#
# SERVER=node (default: `tessaly start --desktop` on its fixed port 5001 in a temporary
# directory) or program (bench_interface_server_serve on PORT, 5093, with WORKERS workers).
# PROTOCOLS ("h1 h2") picks HTTP/1.1 and/or HTTP/2 connections. The client holds them at most
# 20 s, well inside the server's 30 s head time-out, and closes them once measured. Installs
# nginx with apt-get when it is missing.
set -euo pipefail

build=${1:-build}
server=${SERVER:-node}
count=${COUNT:-10000}
protocols=${PROTOCOLS:-h1 h2}
nginx_h1_port=${NGINX_H1_PORT:-5091}
nginx_h2_port=${NGINX_H2_PORT:-5092}
client=$build/bench/interface_server/bench_idle_connections
target_kib=16

[[ -x /usr/sbin/nginx ]] || DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx ||
  { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx; }
# Both servers inherit a soft limit of open files that fits the connections.
ulimit -Sn "$((count + 256))"

source "$(dirname "$0")/../processes.sh"

# rss_kib PID...: VmRSS summed over the processes.
rss_kib() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status")))
  done
  echo "$total"
}

# measure PORT PROTOCOL PID...: bytes of RSS growth per connection of COUNT idle connections.
measure() {
  local port=$1 proto=$2
  shift 2
  # Warm-up: the first connections bring the server's lazily made structures.
  "$client" "$port" 200 0 "$proto" </dev/null >/dev/null
  sleep 0.5
  local before after line
  before=$(rss_kib "$@")
  coproc CLIENT { exec "$client" "$port" "$count" 20 "$proto"; }
  local client_pid=$CLIENT_PID
  if ! read -r -t 60 line <&"${CLIENT[0]}" || [[ $line != "open $count" ]]; then
    echo "the client did not open $count connections to port $port ($proto)" >&2
    exit 1
  fi
  sleep 1
  after=$(rss_kib "$@")
  echo done >&"${CLIENT[1]}"
  wait "$client_pid" || true
  sleep 0.5
  awk -v a="$after" -v b="$before" -v n="$count" 'BEGIN { printf "%.0f", (a - b) * 1024 / n }'
}

workers=$(nproc)
if [[ $server == node ]]; then
  tessaly_port=5001
  port_free $tessaly_port || { echo "port $tessaly_port is taken" >&2; exit 2; }
  node=$(realpath "$build/src/main/tessaly")
  node_dir=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-idle-XXXXXX")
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

prefix=$(mktemp -d "${TMPDIR:-/tmp}/tessaly-nginx-XXXXXX")
dirs+=("$prefix")
chmod 755 "$prefix"
cat >"$prefix/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile $((count + 256));
pid $prefix/nginx.pid;
error_log $prefix/error.log;
events { worker_connections $((count + 256)); }
http {
  access_log off;
  client_body_temp_path $prefix/body;
  proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi;
  uwsgi_temp_path $prefix/uwsgi;
  scgi_temp_path $prefix/scgi;
  server { listen 127.0.0.1:$nginx_h1_port; location = /health { return 200 'ok'; } }
  server { listen 127.0.0.1:$nginx_h2_port http2; location = /health { return 200 'ok'; } }
}
CONF
for port in "$nginx_h1_port" "$nginx_h2_port"; do
  port_free "$port" || { echo "port $port is taken" >&2; exit 2; }
done
/usr/sbin/nginx -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
pids+=("$nginx_pid")
wait_health "$nginx_h1_port" "$nginx_pid" || { echo "nginx did not answer" >&2; exit 1; }
nginx_all=("$nginx_pid" $(pgrep -P "$nginx_pid"))

echo "$count idle connections; Tessaly ($server, $workers workers) and nginx ($workers workers)"
for proto in $protocols; do
  nginx_port=$([[ $proto == h1 ]] && echo "$nginx_h1_port" || echo "$nginx_h2_port")
  a=$(measure "$tessaly_port" "$proto" "$tessaly_pid")
  b=$(measure "$nginx_port" "$proto" "${nginx_all[@]}")
  printf '%s  tessaly %6d B/connection (%.1f KiB)  nginx %6d B/connection  ratio %s  target <= %d KiB: %s\n' \
    "$proto" "$a" "$(awk -v a="$a" 'BEGIN { print a / 1024 }')" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }')" \
    "$target_kib" "$(((a <= target_kib * 1024)) && echo within || echo over)"
done

stop "$nginx_pid" QUIT
if [[ $server == node ]]; then stop "$tessaly_pid" INT; else stop "$tessaly_pid" TERM; fi
pids=()
