#!/usr/bin/env bash
# A --web run from start to end without a browser: the page and a file are
# fetched, Ctrl-C ends the run, and the summary (with the server's figures)
# and the serial capture are written, status 0. Run on the sanitized
# simulator too, where the end of a --web run once read freed memory.
set -euo pipefail
SIM=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/veltrano-web-exit.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "-- stderr:"; cat "$work/err"; exit 1; }

"$SIM" --web 0 --realtime 8 --json "$work/run.json" --serial "$work/serial.log" \
  2>"$work/err" &
pid=$!
url=""
for _ in $(seq 600); do
  url=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/err" || true)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the simulator ended before serving"
  sleep 0.05
done
[ -n "$url" ] || fail "no address printed"

python3 - "$url" <<'EOF' || fail "the page was not served"
import sys, urllib.request
url = sys.argv[1]
# Straight to the loopback server, whatever proxy the environment names.
get = urllib.request.build_opener(urllib.request.ProxyHandler({})).open
page = get(url, timeout=30).read().decode()
assert "<html" in page.lower(), page[:200]
get(url + "uPlot.iife.min.js", timeout=30).read()
EOF
# Past the banner (0.6 s of bench time at x8) before the run is ended.
for _ in $(seq 600); do
  [ -s "$work/serial.log" ] && grep -q "1 Fevrier 2023" "$work/serial.log" && break
  sleep 0.05
done
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "status $status after Ctrl-C, not 0"
grep -q "1 Fevrier 2023" "$work/serial.log" || fail "no banner in the serial capture"
python3 - "$work/run.json" <<'EOF' || fail "summary"
import json, sys
j = json.load(open(sys.argv[1]))
web = j["web"]
# No WebSocket page was open: nothing sent, but the server ran.
assert web["pages"] == 0 and web["frames_sent"] == 0, web
assert 0 < web["server_wall_seconds"] < 600, web
assert j["etat"] == 0, j["etat"]
EOF
echo "ok: a --web run served its page, ended on Ctrl-C and wrote its outputs"
