#!/usr/bin/env bash
# Builds velcord and runs every test: the normal build, the AddressSanitizer
# and UndefinedBehaviorSanitizer build, the ThreadSanitizer build, each fuzz
# target briefly, the Linux backends on a real kernel in QEMU, the Debian
# packages, and the Windows build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Where the setup script keeps programs it takes out of Debian's packages.
export PATH="${XDG_CACHE_HOME:-$HOME/.cache}/velcord-tools/bin:$PATH"

# Compiling uses the processors there are (at most 8: a sanitizer build's
# compilers take up to 2 GiB each); the tests run two at a time, as they
# are written to pass on a loaded 2-core machine.
cores=$(nproc)
build_jobs=${VELCORD_JOBS:-$((cores < 8 ? cores : 8))}
jobs=${VELCORD_TEST_JOBS:-2}
fuzz_seconds=${VELCORD_FUZZ_SECONDS:-15}

step() { printf '\n=== %s\n' "$*"; }

step "debug build and tests"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$build_jobs"
ctest --preset debug -j "$jobs"

step "ASan+UBSan build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$build_jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --preset asan -j "$jobs"

step "ThreadSanitizer build and tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$build_jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j "$jobs"

step "fuzz targets (${fuzz_seconds}s each)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$build_jobs" --target fuzzers
for f in build/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  corpus=$(mktemp -d)
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix=build/fuzz/ "$corpus" 2>&1 | tail -n 1
  rm -rf "$corpus"
done

if [ -x tests/kernel/run.sh ]; then
  step "real kernel (QEMU)"
  rc=0
  tests/kernel/run.sh build/debug || rc=$?
  if [ "$rc" -eq 77 ]; then echo "kernel test skipped"; elif [ "$rc" -ne 0 ]; then exit "$rc"; fi
fi

step "Debian package and install.sh"
rc=0
tests/package/run.sh build/package || rc=$?
if [ "$rc" -eq 77 ]; then echo "package test skipped"; elif [ "$rc" -ne 0 ]; then exit "$rc"; fi

step "Windows build under wine"
tests/windows/run.sh

step "all tests passed"
