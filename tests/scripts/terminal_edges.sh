#!/usr/bin/env bash
# Terminals that misbehave: a --pty reader that closes or stops reading
# mid-run, and the progress line on a terminal or a file.
set -euo pipefail
exec python3 "$(dirname "$0")/terminal_edges.py" "$1"
