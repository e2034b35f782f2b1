#!/usr/bin/env bash
# tests/kernel/run.sh BUILD_DIR [--device storage|kbd]
# Boots Debian's kernel under QEMU (../shared/kernel-vm/run-vm.sh, beside
# the repository) and runs vm-test.sh in it with the velcord program from
# BUILD_DIR. Exit status: 0 pass, 1 fail, 77 skipped (no VM builder, not
# root, or QEMU cannot be had).
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
VM=$REPO/../shared/kernel-vm/run-vm.sh

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [--device storage|kbd]" >&2; exit 2; }
BUILD=$1; shift
DEVICE=storage
if [ "${1:-}" = --device ]; then DEVICE=${2:?}; shift 2; fi
BIN=$BUILD/velcord

skip() { echo "kernel test: SKIP ($*)"; exit 77; }
[ -f "$VM" ] || skip "VM builder $VM not found"
[ "$(id -u)" = 0 ] || skip "the VM builder needs root"
[ -x "$BIN" ] || { echo "kernel test: $BIN not built" >&2; exit 1; }
if ! command -v qemu-system-x86_64 >/dev/null; then
    bash "$VM" --prepare-only >/dev/null 2>&1 || skip "QEMU and the VM cache cannot be set up"
fi

# tls and the AES-GCM pieces it asks the crypto layer for (a real system
# loads those on demand), for the kernel path.
bash "$VM" --quiet --device "$DEVICE" --extra-bin "$BIN" --extra-modules "tls gcm ctr ghash-generic aesni-intel" \
    --extra-script "$HERE/vm-test.sh" --extra-mode instead
rc=$?
case $rc in
    0) echo "kernel test: PASS" ;;
    3) skip "the VM builder could not set up (exit 3)" ;;
    *) echo "kernel test: FAIL (run-vm.sh exit $rc)"; exit 1 ;;
esac
