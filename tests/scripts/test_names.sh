#!/usr/bin/env bash
# Every parameterised test prints its parameter: CTest names a case by it,
# so raw bytes (pointers among them) would change the names from build to
# build. No case may show "N-byte object <...>", a control byte, or a
# parameter too long to read in a listing.
set -euo pipefail
BUILD=$3
list=$("$BUILD/veltrano-tests" --gtest_list_tests)
bad=$(grep -a -e '-byte object <' <<<"$list" || true)
if [ -n "$bad" ]; then
  echo "FAIL: parameters printed as raw bytes (give their type a PrintTo):"
  echo "$bad" | cut -c1-160
  exit 1
fi
if LC_ALL=C grep -aq '[^[:print:]]' <<<"$list"; then
  echo "FAIL: a parameter prints a control byte:"
  LC_ALL=C grep -a '[^[:print:]]' <<<"$list" | cat -v | cut -c1-160
  exit 1
fi
long=$(grep -a 'GetParam() = ' <<<"$list" | sed 's/.*GetParam() = //' | awk 'length($0) > 100' || true)
if [ -n "$long" ]; then
  echo "FAIL: parameters longer than 100 characters in the listing:"
  echo "$long" | cut -c1-160
  exit 1
fi
echo "ok: $(grep -ac 'GetParam() = ' <<<"$list") parameterised cases, each named by its printer"
