#!/usr/bin/env bash
# Runs the tunnel benchmark (bench/tunnel.py) with what it needs: Debian's
# stunnel4, openssl, openssh (its sshd runs privately on a free port, never
# as the system's service) and socat, and a release build of velcord and
# its test tools. Arguments go to tunnel.py (--rounds, --seconds,
# --iterations, --compare BUILD_DIR). Installing openssh-server also enables
# the system's ssh service on most machines; the setup script leaves it out
# for that reason and only this benchmark asks for it.
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
command -v stunnel4 >/dev/null || command -v stunnel >/dev/null || need+=(stunnel4)
command -v openssl >/dev/null || need+=(openssl)
[ -x /usr/sbin/sshd ] || need+=(openssh-server)
command -v ssh >/dev/null || need+=(openssh-client)
command -v socat >/dev/null || need+=(socat)
if ((${#need[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi
[ -f build/release/build.ninja ] || [ -f build/release/Makefile ] || cmake --preset release >/dev/null
cmake --build --preset release -j2 --target velcord usbip-sim usbip.exe usbipd.exe >/dev/null
exec python3 bench/tunnel.py --build build/release "$@"
