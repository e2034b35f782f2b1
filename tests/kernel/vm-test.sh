#!/bin/sh
# shellcheck disable=SC1091,SC2015  # VM-only files; kt_ok never fails
# Runs inside the kernel-vm VM (busybox sh) in place of its built-in check:
# velcord-kernel-check shares the emulated device through usbip-host with
# our share backend and attaches it again through vhci-hcd with our attach
# backend, over TLS on the loopback. Then the copy is read and compared,
# detached, and the device goes back to its own driver.
. /kt/lib.sh
. /kt/kt.conf
VIDPID=$KT_VIDPID
LOG=/tmp/kernel-check.log

local_busid() {
    for _b in $(kt_usb_devices "$VIDPID"); do
        kt_is_vhci "$_b" || { echo "$_b"; return 0; }
    done
    return 1
}
vhci_busid() {
    for _b in $(kt_usb_devices "$VIDPID"); do
        kt_is_vhci "$_b" && { echo "$_b"; return 0; }
    done
    return 1
}
no_vhci_copy() { ! vhci_busid >/dev/null; }
iface_driver() { basename "$(readlink "/sys/bus/usb/devices/$1/$1:1.0/driver" 2>/dev/null)" 2>/dev/null; }
driver_is() { [ "$(iface_driver "$1")" = "$2" ]; }
block_of() {
    for _x in /sys/bus/usb/devices/"$1"/"$1":1.0/host*/target*/*:*/block/*; do
        [ -e "$_x" ] && { basename "$_x"; return 0; }
    done
    return 1
}
have_block() { _blk=$(block_of "$1") && [ -b "/dev/$_blk" ] && [ "$(cat /sys/class/block/"$_blk"/size)" -gt 0 ]; }
hid_rdesc_sum() {
    for _x in /sys/bus/usb/devices/"$1"/"$1":1.0/0003:*/report_descriptor; do
        [ -e "$_x" ] && { sha256sum < "$_x" | cut -d' ' -f1; return 0; }
    done
    return 1
}
# What is read through the device: the whole 1 MiB disk, or the keyboard's
# HID report descriptor.
data_sum() {
    case "$KT_DEVICE" in
        storage) _blk=$(block_of "$1") && dd if="/dev/$_blk" bs=65536 2>/dev/null | sha256sum | cut -d' ' -f1 ;;
        *) hid_rdesc_sum "$1" ;;
    esac
}
ready() {
    driver_is "$1" "$KT_IFACE_DRIVER" || return 1
    [ "$KT_DEVICE" != storage ] || have_block "$1"
}
show_log() { sed 's/^/    kernel-check: /' "$LOG"; }
attached() { grep -q '^attached ' "$LOG"; }

kt_log "== velcord Linux backends against the real kernel: $KT_DEVICE ($VIDPID) =="
if ! kt_wait 30 local_busid; then
    kt_fail "emulated device $VIDPID enumerated"
    kt_exit
fi
BUSID=$(local_busid)
kt_wait 30 ready "$BUSID"
kt_check "$BUSID ready with $KT_IFACE_DRIVER" ready "$BUSID"
ORIG=$(data_sum "$BUSID")
if [ "$KT_DEVICE" = storage ]; then
    [ "$ORIG" = "$KT_DISK_SHA" ] && kt_ok "direct read of the disk matches the host image" \
        || kt_fail "direct read of the disk matches the host image"
fi

velcord-kernel-check "$BUSID" > "$LOG" 2>&1 &
KC=$!
if kt_wait 90 attached; then
    kt_ok "share and attach backends: $(grep '^attached ' "$LOG")"
else
    kt_fail "velcord-kernel-check attached $BUSID"
    show_log
    kill -TERM "$KC" 2>/dev/null; wait "$KC"
    kt_exit
fi
grep -q "^device $BUSID key=$VIDPID" "$LOG" && kt_ok "the share backend lists $BUSID as $VIDPID" \
    || kt_fail "the share backend lists $BUSID as $VIDPID"
kt_check "$BUSID is held by usbip-host" test -e "/sys/bus/usb/drivers/usbip-host/$BUSID"
kt_log "usbip_status of $BUSID = $(cat "/sys/bus/usb/devices/$BUSID/usbip_status") (2 = exported)"
kt_check "no usbipd runs and nothing listens on 3240" sh -c '! netstat -ltn 2>/dev/null | grep -q ":3240 "'

if kt_wait 60 vhci_busid; then
    VBUSID=$(vhci_busid)
    kt_ok "device $VIDPID appears a second time, under vhci_hcd at $VBUSID"
    kt_usb_table
    kt_wait 60 ready "$VBUSID"
    kt_check "$VBUSID driven by $KT_IFACE_DRIVER through USB/IP" ready "$VBUSID"
    COPY=$(data_sum "$VBUSID")
    [ -n "$COPY" ] && [ "$COPY" = "$ORIG" ] && kt_ok "read through the attached copy equals the original ($COPY)" \
        || kt_fail "read through the attached copy equals the original (copy $COPY, original $ORIG)"
else
    kt_fail "device $VIDPID appears a second time under vhci_hcd"
    kt_usb_table
fi

kill -TERM "$KC"
wait "$KC"
RC=$?
show_log
[ "$RC" = 0 ] && kt_ok "velcord-kernel-check detached and released (exit 0)" \
    || kt_fail "velcord-kernel-check detached and released (exit $RC)"
kt_wait 30 no_vhci_copy && kt_ok "vhci copy gone after detach" || kt_fail "vhci copy gone after detach"
kt_wait 30 ready "$BUSID" && kt_ok "$BUSID back with $KT_IFACE_DRIVER" \
    || kt_fail "$BUSID back with $KT_IFACE_DRIVER (now: $(iface_driver "$BUSID"))"
kt_check "usbip-host let $BUSID go" test ! -e "/sys/bus/usb/drivers/usbip-host/$BUSID"
AGAIN=$(data_sum "$BUSID")
[ "$AGAIN" = "$ORIG" ] && kt_ok "the device reads the same after release" \
    || kt_fail "the device reads the same after release"
kt_exit
