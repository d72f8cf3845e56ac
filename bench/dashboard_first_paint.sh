#!/usr/bin/env bash
# First paint of the dashboard in headless Chromium on an idle and on a loaded node, beside a
# one-line baseline page, with the page weight (bench/dashboard/first_paint.mjs). The node runs
# `tessaly start --desktop` in a temporary directory holding the repository's page; it is
# stopped with SIGINT at the end. playwright-core comes from tests/browser's lock file.
#
#   bench/dashboard_first_paint.sh [BUILD_DIR]      BUILD_DIR defaults to ./build
#
# RUNS (15 loads per series) and CHROMIUM (/usr/bin/chromium) change the run. Needs port 5001.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-build}")
node_bin=$build/src/main/tessaly
chromium=${CHROMIUM:-/usr/bin/chromium}
[[ -x $node_bin ]] || { echo "not built: $node_bin" >&2; exit 2; }
[[ -x $chromium ]] || { echo "chromium is not installed: $chromium" >&2; exit 2; }

driver=$build/bench/dashboard-driver
mkdir -p "$driver"
cp "$root/tests/browser/package.json" "$root/tests/browser/package-lock.json" \
  "$root/bench/dashboard/first_paint.mjs" "$driver/"
if ! cmp -s "$driver/package-lock.json" "$driver/node_modules/.installed-lock" 2>/dev/null; then
  (cd "$driver" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$driver/package-lock.json" "$driver/node_modules/.installed-lock"
fi

dir=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill -INT "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/interface"
cp "$root/interface/index.html" "$dir/interface/"
(cd "$dir" && exec env NO_COLOR=1 "$node_bin" start --desktop >"$dir/node.log" 2>&1) &
pid=$!
for ((i = 0; i < 200; i++)); do
  node -e 'fetch("http://127.0.0.1:5001/health").then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1))' && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/node.log" >&2; exit 1; }
  sleep 0.1
done
node "$driver/first_paint.mjs" --node http://127.0.0.1:5001 --chromium "$chromium" --runs "${RUNS:-15}"
