#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build g++ clang-14 libclang-rt-14-dev clang-format
  libssl-dev openssl libboost-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl usbip python3 strace
  dpkg-dev lintian systemd stunnel4 openssh-client
  desktop-file-utils appstream librsvg2-bin
  python3-zeroconf iproute2 nftables
  python3-serial socat
  libncurses-dev tmux
  pkg-config libwebkit2gtk-4.1-dev libx11-dev xvfb
  chromium
  g++-mingw-w64-x86-64-posix wine wine64
)
# The browser tests run node with npm; a node already on the machine is kept.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# scripts/win-deps.sh builds the Windows libraries from Debian's source
# packages, which apt-get source finds through deb-src entries beside the
# deb ones.
update=0
if ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d; then
  if [ -e /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/velcord-deb-src.sources >/dev/null
  else
    grep -hE '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/velcord-deb-src.list >/dev/null
  fi
  update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})) || ((update)); then
  $sudo apt-get update -qq
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# promtool checks the metrics in a test. Debian ships it only inside the
# prometheus package, whose server would then run as a service on this
# machine: the one program is taken out of the package instead.
tools=${XDG_CACHE_HOME:-$HOME/.cache}/velcord-tools
if ! command -v promtool >/dev/null && [ ! -x "$tools/bin/promtool" ]; then
  tmp=$(mktemp -d)
  if ! (cd "$tmp" && apt-get download -qq prometheus 2>/dev/null); then
    $sudo apt-get update -qq
    (cd "$tmp" && apt-get download -qq prometheus)
  fi
  dpkg-deb -x "$tmp"/prometheus_*.deb "$tmp/root"
  mkdir -p "$tools/bin"
  cp "$tmp/root/usr/bin/promtool" "$tools/bin/promtool"
  rm -rf "$tmp"
fi

# playwright-core for the browser tests, as pinned by the lock file; the
# browser is Debian's chromium, never a download.
cd "$(dirname "$0")/../tests/browser"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
