#!/usr/bin/env bash
# The address --web-bind is given, as the simulator prints and serves it:
# an IPv6 one, bracketed or not, is written with one pair of brackets and
# answers there; an IPv4 one as given.
set -euo pipefail
SIM=$1
if ! python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
  echo "SKIP: no IPv6 loopback"; exit 77
fi
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail=0

# Starts the bench on BIND; checks the URL it prints is WANT_HOST and that
# the page answers there.
check() {
  local bind=$1 want_host=$2
  "$SIM" --web 0 --web-bind "$bind" 2>"$work/err" >/dev/null &
  pid=$!
  local url=""
  for _ in $(seq 100); do
    url=$(grep -o 'http://[^ ]*/' "$work/err" | head -1 || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  local port=${url#"http://$want_host:"}
  port=${port%/}
  if [[ "$url" != "http://$want_host:"*/ || ! "$port" =~ ^[0-9]+$ ]]; then
    echo "FAIL: --web-bind $bind printed '${url}', want http://$want_host:PORT/"
    cat "$work/err"
    fail=1
  elif ! python3 - "$url" <<'PY'
import sys, urllib.request
# No proxy for a page on this machine, whatever the environment says.
get = urllib.request.build_opener(urllib.request.ProxyHandler({})).open
with get(sys.argv[1], timeout=10) as r:
    body = r.read().decode()
    assert r.status == 200 and "Veltrano bench" in body, r.status
PY
  then
    echo "FAIL: --web-bind $bind: nothing served at $url"
    fail=1
  else
    echo "ok: --web-bind $bind serves $url"
  fi
  kill -INT "$pid"
  wait "$pid" || { echo "FAIL: --web-bind $bind: exit $?"; fail=1; }
  pid=""
}

check '[::1]' '[::1]'
check '::1' '[::1]'
check '127.0.0.1' '127.0.0.1'
exit $fail
