# Process helpers for the bench scripts, sourced by them. A script appends what it starts to
# `pids` and what it creates to `dirs`; on exit, however it exits, the processes get TERM, then
# KILL half a second later, and the directories are removed.
pids=()
dirs=()
cleanup() {
  local pid dir
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for dir in "${dirs[@]}"; do rm -rf "$dir"; done
}
trap cleanup EXIT

# port_free PORT: nothing accepts on 127.0.0.1:PORT.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_health PORT PID: until GET /health answers 200 (at most 20 s) or PID ends.
wait_health() {
  local i
  for ((i = 0; i < 200; i++)); do
    curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/health" 2>/dev/null | grep -q 200 &&
      return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop PID SIGNAL: SIGNAL (INT for the node), then KILL when PID still runs 20 s later.
stop() {
  local i
  kill "-$2" "$1" 2>/dev/null || return 0
  for ((i = 0; i < 200; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
