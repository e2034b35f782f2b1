#!/bin/sh
# shellcheck disable=SC1091,SC2015  # VM-only files; kt_ok never fails
# Runs inside the kernel-vm VM (busybox sh) in place of its built-in check:
# two velcord daemons on the loopback, driven only through the velcord
# command line, with the Linux kernel backends. alpha shares the emulated
# device through usbip-host, bravo attaches it through vhci-hcd. The copy is
# read and compared; alpha is killed and restarted and the attachment comes
# back by itself; detach and unshare give the device back to its driver.
. /kt/lib.sh
. /kt/kt.conf
VIDPID=$KT_VIDPID
A="velcord --dir /tmp/alpha"
B="velcord --dir /tmp/bravo"
ALOG=/tmp/alpha.log
BLOG=/tmp/bravo.log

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
# step NAME CMD...: runs CMD with its output shown, and records NAME.
step() {
    _name=$1; shift
    if kt_run "$@"; then kt_ok "$_name"; else kt_fail "$_name"; fi
}
listening() { grep -q 'msg=listening' "$1"; }
logged() { grep -q "$2" "$1"; }
show_logs() {
    sed 's/^/    alpha: /' "$ALOG"
    sed 's/^/    bravo: /' "$BLOG"
}
start_alpha() {
    $A daemon --listen 127.0.0.1:3241 --name alpha --no-mdns >> "$ALOG" 2>&1 &
    APID=$!
}
# The copy under vhci_hcd, ready and reading the same as the original.
check_copy() {
    if kt_wait 90 vhci_busid; then
        VBUSID=$(vhci_busid)
        kt_ok "$1: device $VIDPID appears a second time, under vhci_hcd at $VBUSID"
        kt_wait 60 ready "$VBUSID"
        kt_check "$1: $VBUSID driven by $KT_IFACE_DRIVER through USB/IP" ready "$VBUSID"
        COPY=$(data_sum "$VBUSID")
        [ -n "$COPY" ] && [ "$COPY" = "$ORIG" ] && kt_ok "$1: read through the attached copy equals the original ($COPY)" \
            || kt_fail "$1: read through the attached copy equals the original (copy $COPY, original $ORIG)"
    else
        kt_fail "$1: device $VIDPID appears a second time under vhci_hcd"
        kt_usb_table
        show_logs
    fi
}

kt_log "== two velcord daemons against the real kernel: $KT_DEVICE ($VIDPID) =="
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

: > "$ALOG"; : > "$BLOG"
start_alpha
$B daemon --listen 127.0.0.1:3242 --name bravo --no-mdns > "$BLOG" 2>&1 &
BPID=$!
kt_wait 30 listening "$ALOG" && kt_wait 30 listening "$BLOG" \
    && kt_ok "both daemons listen" || { kt_fail "both daemons listen"; show_logs; kt_exit; }

step "alpha shares $BUSID" $A share "$BUSID"
CODE=$($A pair-code | sed -n 's/^Pairing code: //p')
step "bravo pairs with alpha" $B pair 127.0.0.1:3241 "$CODE"
kt_check "$BUSID is held by usbip-host" test -e "/sys/bus/usb/drivers/usbip-host/$BUSID"
step "bravo attaches $BUSID from alpha" $B attach alpha "$BUSID"
check_copy "attach"
$B status | sed 's/^/    bravo status: /'
kt_check "no usbipd runs and nothing listens on 3240" sh -c '! netstat -ltn 2>/dev/null | grep -q ":3240 "'

# The sharing daemon dies without a word and comes back.
kill -KILL "$APID"; wait "$APID" 2>/dev/null
kt_wait 60 logged "$BLOG" 'attachment lost, reconnecting' && kt_ok "bravo reports the attachment lost" \
    || kt_fail "bravo reports the attachment lost"
kt_wait 60 no_vhci_copy && kt_ok "the vhci copy went away with the link" || kt_fail "the vhci copy went away with the link"
start_alpha
kt_wait 30 listening "$ALOG" || kt_fail "alpha listens again"
check_copy "after alpha's restart"
[ "$(grep -c 'msg=attached' "$BLOG")" -ge 2 ] && kt_ok "bravo attached again by itself" \
    || kt_fail "bravo attached again by itself"

# The attaching daemon dies and comes back at once: its new import meets
# usbip-host still busy with the old export, which must not refuse it.
kill -KILL "$BPID"; wait "$BPID" 2>/dev/null
$B daemon --listen 127.0.0.1:3242 --name bravo --no-mdns > "$BLOG" 2>&1 &
BPID=$!
kt_wait 30 listening "$BLOG" || kt_fail "bravo listens again"
check_copy "after bravo's restart"
grep -q 'msg=attached' "$BLOG" && kt_ok "bravo attached again from its stored attachment" \
    || kt_fail "bravo attached again from its stored attachment"
grep -q 'already exported' "$ALOG" && kt_fail "no import refused as already exported" \
    || kt_ok "no import refused as already exported"

step "bravo detaches" $B detach alpha "$BUSID"
kt_wait 30 no_vhci_copy && kt_ok "vhci copy gone after detach" || kt_fail "vhci copy gone after detach"
step "alpha unshares" $A unshare "$BUSID"
kt_wait 30 ready "$BUSID" && kt_ok "$BUSID back with $KT_IFACE_DRIVER" \
    || kt_fail "$BUSID back with $KT_IFACE_DRIVER (now: $(iface_driver "$BUSID"))"
kt_check "usbip-host let $BUSID go" test ! -e "/sys/bus/usb/drivers/usbip-host/$BUSID"
AGAIN=$(data_sum "$BUSID")
[ "$AGAIN" = "$ORIG" ] && kt_ok "the device reads the same after release" \
    || kt_fail "the device reads the same after release"

kill -TERM "$APID" "$BPID"
wait "$APID"; RA=$?
wait "$BPID"; RB=$?
[ "$RA" = 0 ] && [ "$RB" = 0 ] && kt_ok "both daemons stop cleanly" || kt_fail "both daemons stop cleanly ($RA, $RB)"
[ "$KT_FAILS" -eq 0 ] || show_logs
kt_exit
