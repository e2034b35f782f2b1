#!/usr/bin/env bash
# Installs what is needed, builds velcord, and starts a node whose state
# lives in ./demo-state (Ctrl-C stops it and removes its control socket).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${VELCORD_JOBS:-2}" --target velcord
bin=build/release/velcord
echo "velcord $($bin version | cut -d' ' -f2): starting a node in ./demo-state (Ctrl-C stops it)"
exec "$bin" --dir "$PWD/demo-state" daemon --listen 127.0.0.1:3241 --no-mdns
