#!/usr/bin/env bash
# The VS Code example (.vscode/launch.json, Cortex-Debug with an external
# server) parses and points at the simulator's default GDB port, on the
# loopback address it serves, and at the image it runs by default (the one
# the board build writes).
set -euo pipefail
SIM=$1
SRC=$2
help=$("$SIM" --help | tr -s '\n ' '  ')
default_port=$(sed -n 's/.*--gdb.*(default \([0-9]*\),.*/\1/p' <<<"$help")
default_image=$(sed -n 's/.*instead of the host build; default \([^ ]*\).*/\1/p' <<<"$help")
[ -n "$default_port" ] && [ -n "$default_image" ] ||
  { echo "FAIL: no default port or image in --help"; exit 1; }
python3 - "$SRC" "$default_port" "$default_image" <<'PY'
import json, os, sys
src, port, image = sys.argv[1:]
launch = json.load(open(os.path.join(src, ".vscode", "launch.json")))
configs = launch["configurations"]
assert sorted(c["request"] for c in configs) == ["attach", "launch"], configs
for c in configs:
    name = c["name"]
    assert c["type"] == "cortex-debug", name
    assert c["servertype"] == "external", name
    assert c["gdbTarget"] == "127.0.0.1:" + port, (name, c["gdbTarget"])
    assert c["gdbPath"] == "gdb-multiarch", name
    elf = c["executable"].replace("${workspaceFolder}", src)
    assert os.path.realpath(elf) == os.path.realpath(image), (name, elf, image)
    assert c["device"].startswith("STM32F334"), name
PY
echo PASS
