#!/usr/bin/env bash
# Installs what is needed, builds velcord, and shows two nodes on this
# machine sharing a simulated USB device over loopback:
#   - "desk" shares through the tool-driven backend, with a simulated USB/IP
#     host and stand-ins for usbipd.exe/usbip.exe (tools/);
#   - "laptop" pairs with it and lists what it shares.
# Everything lives in a temporary folder and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${VELCORD_JOBS:-2}" --target velcord usbip-sim usbipd.exe usbip.exe

build=$PWD/build/release
velcord=$build/velcord
work=$(mktemp -d /tmp/velcord-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
usbipd_port=$(free_port)
desk_port=$(free_port)
laptop_port=$(free_port)
device="1-2,vid=0403,pid=6001,serial=DEMO42,speed=full,class=02,manufacturer=FTDI,product=Serial Adapter"

say() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

# The simulated USB/IP host and the state that the usbipd.exe stand-in reports.
"$build/tools/bin/usbip-sim" host --listen "127.0.0.1:$usbipd_port" --device "$device" &
pids+=($!)
"$build/tools/bin/usbip-sim" usbipd-state --device "$device" >"$work/usbipd-state.json"

export PATH="$build/tools/bin:$PATH"
export FAKE_USBIPD_STATE="$work/usbipd-state.json"
VELCORD_BACKEND=usbipd-win VELCORD_USBIPD_ADDR="127.0.0.1:$usbipd_port" \
  "$velcord" --dir "$work/desk" daemon --name desk --listen "127.0.0.1:$desk_port" --no-mdns \
  2>"$work/desk.log" &
pids+=($!)
VELCORD_BACKEND=usbipd-win \
  "$velcord" --dir "$work/laptop" daemon --name laptop --listen "127.0.0.1:$laptop_port" --no-mdns \
  2>"$work/laptop.log" &
pids+=($!)
for n in desk laptop; do
  for _ in $(seq 100); do [ -S "$work/$n/ctl.sock" ] && break; sleep 0.1; done
done

desk() { say "velcord --dir desk $*"; "$velcord" --dir "$work/desk" "$@"; }
laptop() { say "velcord --dir laptop $*"; "$velcord" --dir "$work/laptop" "$@"; }

desk local
desk share 0403:6001:DEMO42
code_out=$(desk pair-code)
echo "$code_out"
code=$(sed -n 's/^Pairing code: //p' <<<"$code_out")
laptop pair "127.0.0.1:$desk_port" "$code"
laptop remote desk
desk status
laptop status
printf '\nDone: both nodes and the simulated host are stopped now.\n'
