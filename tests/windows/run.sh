#!/usr/bin/env bash
# Cross-builds velcord for Windows (the windows preset, with the libraries
# scripts/win-deps.sh keeps in its cache) and runs it under wine in a fresh
# prefix: velcord.exe --version and help, then velcord_tests.exe with the
# filter in tests/windows/filter.txt. Exits non-zero when anything fails.
# Exits 77 (skipped) only where the cross toolchain or wine is missing and
# cannot be installed (not root).
#
# VELCORD_JOBS sets the build's parallelism (default: the processors, at
# most 8); VELCORD_WIN_TEST_TIMEOUT the test program's limit in seconds.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
build=build/windows
cores=$(nproc)
jobs=${VELCORD_JOBS:-$((cores < 8 ? cores : 8))}
test_timeout=${VELCORD_WIN_TEST_TIMEOUT:-900}

say() { printf 'windows: %s\n' "$*"; }
fail() { printf 'windows: FAILED: %s\n' "$*" >&2; exit 1; }

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
    say "skipped: mingw-w64 or wine is missing, and installing needs root (scripts/install-deps.sh)"
    exit 77
  fi
  scripts/install-deps.sh
fi

start=$SECONDS
scripts/win-deps.sh
say "libraries ready after $((SECONDS - start)) s"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
say "built after $((SECONDS - start)) s"

# A fresh prefix for every run, removed afterwards with the wine processes
# that served it.
scratch=$(mktemp -d /tmp/velcord-wine-XXXXXX)
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEARCH=win64
# No prompts to install Mono or Gecko, which nothing here needs.
export WINEDLLOVERRIDES="mscoree,mshtml="
keeper=""
cleanup() {
  [ -z "$keeper" ] || kill "$keeper" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# The prefix is made by the first program run in it: one made by
# `wineboot --init` instead never lets a new service start under wine 8.0
# ("service request timeout").
timeout 300 wine "$build/velcord.exe" --version >/dev/null 2>&1 ||
  fail "wine could not set up $WINEPREFIX and run velcord.exe"
# One wine program stays alive meanwhile: with none, wine stops its service
# control manager, which the service tests use. Its standard input is a
# pipe held open until the end.
mkfifo "$scratch/keep"
wine cmd.exe /q /k <"$scratch/keep" >/dev/null 2>&1 &
keeper=$!
exec 7>"$scratch/keep"
say "wine prefix ready after $((SECONDS - start)) s"

# Windows programs end lines with CRLF on a console.
winrun() { timeout 120 wine "$@" 2>&1 | tr -d '\r'; }

version=$(sed -n 's/^project(velcord VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out=$(winrun "$build/velcord.exe" --version) || fail "velcord.exe --version exited non-zero: $out"
grep -qF "$version" <<<"$out" || fail "velcord.exe --version printed '$out', not the version $version"
say "velcord.exe --version: $out"
out=$(winrun "$build/velcord.exe" help) || fail "velcord.exe help exited non-zero: $out"
grep -q '^Usage: velcord ' <<<"$out" || fail "velcord.exe help printed no usage: $out"
say "velcord.exe help: $(grep -c '' <<<"$out") lines of usage"

# The filter file: one gtest pattern a line, '-' before one that must not
# run, '#' for comments.
filter_file=tests/windows/filter.txt
pos=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$filter_file" | grep -v '^-' | grep . | paste -sd: || true)
neg=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$filter_file" | grep '^-' | cut -c2- | paste -sd: || true)
filter=${pos:-*}
[ -n "$neg" ] && filter="$filter-$neg"
rc=0
# pipefail: the status is the test program's (or timeout's 124).
(cd "$build" && timeout "$test_timeout" wine velcord_tests.exe --gtest_filter="$filter" 2>&1) |
  tr -d '\r' | tee "$scratch/tests.log" || rc=$?
grep -qE '^\[  PASSED  \] [1-9][0-9]* test' "$scratch/tests.log" || rc=1
grep -q '^\[  FAILED  \]' "$scratch/tests.log" && rc=1
[ "$rc" -eq 0 ] || fail "velcord_tests.exe under wine"
say "tests passed under wine after $((SECONDS - start)) s"

# The terminal interface's first screen in tmux, as a user meets it: with
# no node to reach (wine has no unix sockets) it says so, shows its tabs and
# keys, and quits on q. ncursesw here has no terminfo: TERM stays unset.
tmux_sock="$scratch/tmux"
screen() { tmux -S "$tmux_sock" capture-pane -p -t tui 2>/dev/null || true; }
waitfor() { # PATTERN: polls the screen for up to 60 s
  for _ in $(seq 1 600); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
tmux -S "$tmux_sock" new-session -d -s tui -x 80 -y 24 \
  "env -u TERM wine '$build/velcord.exe' --dir 'C:\\velcord-tui' tui; echo \"tui exited \$?\"; sleep 600"
tui_fail() {
  screen >&2
  tmux -S "$tmux_sock" kill-server 2>/dev/null || true
  fail "$1"
}
waitfor "Cannot reach the velcord daemon." || tui_fail "the TUI's first screen did not appear"
for want in "1 Overview" "2 This machine" "q quit"; do
  screen | grep -qF -- "$want" || tui_fail "the TUI's first screen lacks '$want'"
done
tmux -S "$tmux_sock" send-keys -t tui q
waitfor "tui exited 0" || tui_fail "the TUI did not quit with status 0 on q"
tmux -S "$tmux_sock" kill-server 2>/dev/null || true
say "the TUI's first screen in tmux; the whole step took $((SECONDS - start)) s"
