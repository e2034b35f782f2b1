#!/usr/bin/env bash
# Installs what the demo needs, builds velcord, and shows two nodes on this
# machine sharing a simulated USB device over loopback:
#   - "desk" shares through the tool-driven backend, with a simulated USB/IP
#     host and stand-ins for usbipd.exe/usbip.exe (tools/);
#   - "laptop" pairs with it and lists what it shares.
# Every command is printed before it runs, so it can be repeated by hand.
# Everything lives in a temporary folder and is stopped at the end; when a
# step fails, the daemons' logs are shown and kept.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

# Only what building the program and the demo's tools needs; the test
# toolchain is installed by scripts/test.sh.
packages=(build-essential cmake ninja-build libssl-dev libboost-dev nlohmann-json3-dev libncurses-dev python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  elif command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    echo "demo: these packages are missing: ${missing[*]}" >&2
    echo "demo: as root, run: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  say "${sudo[*]} apt-get update && ${sudo[*]} apt-get install -y ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi

# velcord_docs too, so that the install command shown below works as it is.
say "cmake --preset release && cmake --build --preset release --target velcord velcord_docs usbip-sim usbipd.exe usbip.exe"
cmake --preset release >/dev/null
cmake --build --preset release -j "${VELCORD_JOBS:-2}" --target velcord velcord_docs usbip-sim usbipd.exe usbip.exe

build=$PWD/build/release
velcord=$build/velcord
work=$(mktemp -d /tmp/velcord-demo.XXXXXX)
pids=()
ok=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$ok" -eq 1 ]; then
    rm -rf "$work"
    return
  fi
  for n in desk laptop; do
    [ -f "$work/$n.log" ] || continue
    printf '\n--- log of the %s daemon (%s) ---\n' "$n" "$work/$n.log"
    cat "$work/$n.log"
  done
  printf '\nThe demo failed; its files are kept in %s\n' "$work" >&2
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
usbipd_port=$(free_port)
desk_port=$(free_port)
laptop_port=$(free_port)
device="1-2,vid=0403,pid=6001,serial=DEMO42,speed=full,class=02,manufacturer=FTDI,product=Serial Adapter"

printf '\nThe built program is %s (install it into /usr/local with: sudo cmake --install build/release)\n' "$velcord"
printf 'Working folder: %s\n' "$work"

# The simulated USB/IP host and the state that the usbipd.exe stand-in reports.
say "usbip-sim host --listen 127.0.0.1:$usbipd_port --device \"$device\" &"
"$build/tools/bin/usbip-sim" host --listen "127.0.0.1:$usbipd_port" --device "$device" \
  >"$work/usbip-sim.log" 2>&1 &
pids+=($!)
"$build/tools/bin/usbip-sim" usbipd-state --device "$device" >"$work/usbipd-state.json"

export PATH="$build/tools/bin:$PATH"
export FAKE_USBIPD_STATE="$work/usbipd-state.json"
say "PATH=$build/tools/bin:\$PATH FAKE_USBIPD_STATE=$FAKE_USBIPD_STATE VELCORD_BACKEND=usbipd-win VELCORD_USBIPD_ADDR=127.0.0.1:$usbipd_port velcord --dir $work/desk daemon --name desk --listen 127.0.0.1:$desk_port --no-mdns 2>$work/desk.log &"
VELCORD_BACKEND=usbipd-win VELCORD_USBIPD_ADDR="127.0.0.1:$usbipd_port" \
  "$velcord" --dir "$work/desk" daemon --name desk --listen "127.0.0.1:$desk_port" --no-mdns \
  2>"$work/desk.log" &
pids+=($!)
mkdir -p "$work/usbip"
export FAKE_USBIP_STATE_DIR="$work/usbip"
say "FAKE_USBIP_STATE_DIR=$FAKE_USBIP_STATE_DIR VELCORD_BACKEND=usbipd-win velcord --dir $work/laptop daemon --name laptop --listen 127.0.0.1:$laptop_port --no-mdns 2>$work/laptop.log &"
VELCORD_BACKEND=usbipd-win \
  "$velcord" --dir "$work/laptop" daemon --name laptop --listen "127.0.0.1:$laptop_port" --no-mdns \
  2>"$work/laptop.log" &
pids+=($!)
for n in desk laptop; do
  for _ in $(seq 100); do [ -S "$work/$n/ctl.sock" ] && break; sleep 0.1; done
  if [ ! -S "$work/$n/ctl.sock" ]; then
    echo "demo: the $n daemon did not start" >&2
    exit 1
  fi
done

desk() { say "velcord --dir $work/desk $*"; "$velcord" --dir "$work/desk" "$@"; }
laptop() { say "velcord --dir $work/laptop $*"; "$velcord" --dir "$work/laptop" "$@"; }

desk local
desk share 0403:6001:DEMO42
code_out=$(desk pair-code)
echo "$code_out"
code=$(sed -n 's/^Pairing code: //p' <<<"$code_out")
laptop pair "127.0.0.1:$desk_port" "$code"
laptop remote desk
laptop attach desk 0403:6001:DEMO42
attached() { "$velcord" --dir "$work/laptop" status | grep -q "desk  *0403:6001:DEMO42  *attached"; }
for _ in $(seq 100); do
  attached && break
  sleep 0.1
done
if ! attached; then
  laptop status || true
  echo "demo: desk's device was not attached on laptop within 10 seconds" >&2
  exit 1
fi
desk status
laptop status
laptop detach desk 0403:6001:DEMO42
ok=1
printf '\nDone: both nodes and the simulated host are stopped now.\n'
