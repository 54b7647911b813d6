#!/usr/bin/env bash
# The page's files built into the bench: without its npm packages the step
# fails, naming `npm ci` in web/, and writes nothing; once they are
# installed the same step embeds them.
set -euo pipefail
SRC=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/veltrano-embed.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/web/page"
printf '<html>page</html>\n' >"$work/web/page/index.html"
lib=$work/web/node_modules/uplot/dist/uPlot.iife.min.js
embed() {
  python3 "$SRC/tools/embed_web.py" "$work/assets.cpp" \
    "/index.html=$work/web/page/index.html" "/uPlot.iife.min.js=$lib"
}
status=0
embed 2>"$work/err" || status=$?
if [ "$status" = 0 ] || ! grep -qF 'run `npm ci` in web/' "$work/err" ||
  [ -e "$work/assets.cpp" ]; then
  echo "FAIL: without the packages: status $status, $(cat "$work/err")"; exit 1
fi
mkdir -p "$(dirname "$lib")"
printf 'var uPlot=1;' >"$lib"
embed
grep -qF '"/uPlot.iife.min.js", "text/javascript; charset=utf-8"' "$work/assets.cpp" ||
  { echo "FAIL: the library was not embedded once installed"; exit 1; }
# The library's bytes, as the initialiser lists them ("var": 118, 97, 114).
grep -q '118, 97, 114, 32, 117, 80' "$work/assets.cpp" ||
  { echo "FAIL: the embedded bytes are not the library's"; exit 1; }
echo "ok: refused before npm ci, naming it; embedded once installed"
