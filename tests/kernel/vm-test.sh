#!/bin/sh
# shellcheck disable=SC1091,SC2015  # VM-only files; kt_ok never fails
# Runs inside the kernel-vm VM (busybox sh) in place of its built-in check:
# two velcord daemons on the loopback, driven only through the velcord
# command line, with the Linux kernel backends. alpha shares the emulated
# device through usbip-host, bravo attaches it through vhci-hcd. The copy is
# read and compared; alpha is killed and restarted and the attachment comes
# back by itself; detach and unshare give the device back to its driver.
# Where the kernel has its tls module, both nodes hand the tunnel's socket
# to usbip-host and vhci-hcd in kernel TLS; VELCORD_KTLS=off on one node
# shows a kernel end working with a user-space end, and on both the pump
# path for the benchmark at the end.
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
vhci_count() {
    _c=0
    for _b in $(kt_usb_devices "$VIDPID"); do kt_is_vhci "$_b" && _c=$((_c + 1)); done
    echo "$_c"
}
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
# start_alpha [VAR=VALUE]: the optional variable goes to the daemon.
start_alpha() {
    env ${1:-} $A daemon --listen 127.0.0.1:3241 --name alpha --no-mdns >> "$ALOG" 2>&1 &
    APID=$!
}
start_bravo() {
    env ${1:-} $B daemon --listen 127.0.0.1:3242 --name bravo --no-mdns > "$BLOG" 2>&1 &
    BPID=$!
}
# The path of the newest "attached" line of a log.
attached_path() { grep 'msg=attached' "$1" | tail -n 1 | sed -n 's/.* path=\([a-z]*\).*/\1/p'; }
path_is() { [ "$(attached_path "$1")" = "$2" ]; }
# status --json of a node names the path of its attachment or session.
json_path() { $1 status --json 2>/dev/null | tr -d ' \n' | grep -q "\"path\":\"$2\""; }
KTLS=no
[ -n "$(grep -w tls /proc/modules 2>/dev/null)" ] && KTLS=yes
want_path() { [ "$KTLS" = yes ] && echo "${1:-kernel}" || echo pump; }

# bench NAME BUSID PIDS...: reads the attached disk, 4 KiB direct reads
# one at a time, then 1 MiB direct reads; sets NAME_LAT (microseconds per
# 4 KiB read), NAME_BULK (MiB/s) and NAME_CPU (CPU milliseconds of the
# given processes per MiB read).
ticks() {
    _s=0
    for _p in "$@"; do
        _v=$(awk '{print $14 + $15}' "/proc/$_p/stat" 2>/dev/null)
        _s=$((_s + ${_v:-0}))
    done
    echo "$_s"
}
now() { cut -d' ' -f1 /proc/uptime; }
bench() {
    _n=$1; _b=$2; shift 2
    _blk=$(block_of "$_b") || { kt_fail "bench $_n: no block device on $_b"; return 1; }
    _c0=$(ticks "$@"); _t0=$(now)
    for _i in 1 2 3 4; do dd if="/dev/$_blk" of=/dev/null bs=4096 count=256 iflag=direct 2>/dev/null; done
    _t1=$(now)
    for _i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
        dd if="/dev/$_blk" of=/dev/null bs=1048576 count=1 iflag=direct 2>/dev/null
    done
    _t2=$(now); _c1=$(ticks "$@")
    eval "${_n}_LAT=$(awk -v a="$_t0" -v b="$_t1" 'BEGIN{printf "%.0f", (b-a)*1e6/1024}')"
    eval "${_n}_BULK=$(awk -v a="$_t1" -v b="$_t2" 'BEGIN{d=b-a; if(d<=0)d=0.01; printf "%.2f", 16/d}')"
    # Clock ticks are 10 ms; 20 MiB were read.
    eval "${_n}_CPU=$(awk -v a="$_c0" -v b="$_c1" 'BEGIN{printf "%.2f", (b-a)*10/20}')"
    eval "kt_log \"bench $_n: 4 KiB read \$${_n}_LAT us, bulk \$${_n}_BULK MiB/s, node cpu \$${_n}_CPU ms/MiB\""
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
start_bravo
kt_wait 30 listening "$ALOG" && kt_wait 30 listening "$BLOG" \
    && kt_ok "both daemons listen" || { kt_fail "both daemons listen"; show_logs; kt_exit; }

step "alpha shares $BUSID" $A share "$BUSID"
CODE=$($A pair-code | sed -n 's/^Pairing code: //p')
step "bravo pairs with alpha" $B pair 127.0.0.1:3241 "$CODE"
kt_check "$BUSID is held by usbip-host" test -e "/sys/bus/usb/drivers/usbip-host/$BUSID"
step "bravo attaches $BUSID from alpha" $B attach alpha "$BUSID"
check_copy "attach"
$B status | sed 's/^/    bravo status: /'
$B status --json | sed 's/^/    bravo status --json: /'
$A status --json | sed 's/^/    alpha status --json: /'
kt_log "kernel TLS module loaded: $KTLS"
kt_check "bravo's \"attached\" line says path=$(want_path)" path_is "$BLOG" "$(want_path)"
kt_check "bravo's status --json says path $(want_path)" json_path "$B" "$(want_path)"
kt_check "alpha's status --json says its session's path is $(want_path)" json_path "$A" "$(want_path)"
kt_check "no usbipd runs and nothing listens on 3240" sh -c '! netstat -ltn 2>/dev/null | grep -q ":3240 "'
[ "$KT_DEVICE" = storage ] && bench KERNEL "$VBUSID" "$APID" "$BPID"
# On either path the device's traffic shows in the one set of figures:
# after the bench (20 MiB) both ends have counted megabytes.
bytes_in() { $1 status --json 2>/dev/null | tr -d ' \n' | sed -n 's/.*"bytes_in":\([0-9]*\).*/\1/p' | sort -n | tail -n 1; }
bytes_out() { $1 status --json 2>/dev/null | tr -d ' \n' | sed -n 's/.*"bytes_out":\([0-9]*\).*/\1/p' | sort -n | tail -n 1; }
if [ "$KT_DEVICE" = storage ]; then
    counted() { [ "$(bytes_in "$B")" -gt 10000000 ] 2>/dev/null; }
    kt_wait 10 counted
    BIN_B=$(bytes_in "$B"); BOUT_A=$(bytes_out "$A")
    [ "${BIN_B:-0}" -gt 10000000 ] && [ "${BOUT_A:-0}" -gt 10000000 ] \
        && kt_ok "status counts the device's traffic on the $(want_path) path (bravo in $BIN_B, alpha out $BOUT_A)" \
        || kt_fail "status counts the device's traffic on the $(want_path) path (bravo in ${BIN_B:-none}, alpha out ${BOUT_A:-none})"
fi
$B status --verbose | sed 's/^/    bravo status --verbose: /'
kt_check "bravo's status --verbose names the $(want_path) path" sh -c "$B status --verbose | grep -q '      path: $(want_path)'"

# The sharing daemon dies without a word and comes back. In kernel TLS the
# kernel carries the device on meanwhile; the new alpha gives the old
# export back, and bravo attaches again.
kill -KILL "$APID"; wait "$APID" 2>/dev/null
if [ "$KTLS" = yes ]; then
    COPY=$(data_sum "$VBUSID")
    [ "$COPY" = "$ORIG" ] && kt_ok "with alpha dead the kernel still carries the device" \
        || kt_fail "with alpha dead the kernel still carries the device"
    start_alpha
else
    kt_wait 60 logged "$BLOG" 'attachment lost, reconnecting' && kt_ok "bravo reports the attachment lost" \
        || kt_fail "bravo reports the attachment lost"
    kt_wait 60 no_vhci_copy && kt_ok "the vhci copy went away with the link" || kt_fail "the vhci copy went away with the link"
    start_alpha
fi
kt_wait 30 listening "$ALOG" || kt_fail "alpha listens again"
kt_wait 60 logged "$BLOG" 'attachment lost, reconnecting' && kt_ok "bravo reports the attachment lost" \
    || kt_fail "bravo reports the attachment lost"
kt_wait 60 sh -c "[ \$(grep -c 'msg=attached' $BLOG) -ge 2 ]"
check_copy "after alpha's restart"
[ "$(grep -c 'msg=attached' "$BLOG")" -ge 2 ] && kt_ok "bravo attached again by itself" \
    || kt_fail "bravo attached again by itself"

# The attaching daemon dies and comes back at once: its new import meets
# usbip-host still busy with the old export, which must not refuse it.
kill -KILL "$BPID"; wait "$BPID" 2>/dev/null
start_bravo
kt_wait 30 listening "$BLOG" || kt_fail "bravo listens again"
kt_wait 60 logged "$BLOG" 'msg=attached'
check_copy "after bravo's restart"
grep -q 'msg=attached' "$BLOG" && kt_ok "bravo attached again from its stored attachment" \
    || kt_fail "bravo attached again from its stored attachment"
grep -q 'already exported' "$ALOG" && kt_fail "no import refused as already exported" \
    || kt_ok "no import refused as already exported"
[ "$(vhci_count)" -le 1 ] && kt_ok "one vhci copy only: the old port was given back" \
    || kt_fail "one vhci copy only: the old port was given back ($(vhci_count))"

# Each end switches alone: bravo in user space, alpha in the kernel.
kill -TERM "$BPID"; wait "$BPID" 2>/dev/null
kt_wait 30 no_vhci_copy || kt_fail "bravo's stop detached the copy"
start_bravo VELCORD_KTLS=off
kt_wait 30 listening "$BLOG" || kt_fail "bravo (pump path) listens"
kt_wait 60 logged "$BLOG" 'msg=attached'
check_copy "bravo in user space, alpha $(want_path)"
kt_check "bravo's \"attached\" line says path=pump" path_is "$BLOG" pump
kt_check "alpha's session path is still $(want_path)" json_path "$A" "$(want_path)"

# Both in user space: the pump path, for the comparison.
kill -TERM "$APID"; wait "$APID" 2>/dev/null
start_alpha VELCORD_KTLS=off
kt_wait 30 listening "$ALOG" || kt_fail "alpha (pump path) listens"
kt_wait 60 sh -c "[ \$(grep -c 'msg=attached' $BLOG) -ge 2 ]"
check_copy "both in user space"
kt_check "alpha's session path is pump" json_path "$A" pump
[ "$KT_DEVICE" = storage ] && bench PUMP "$VBUSID" "$APID" "$BPID"

# And the other mix: alpha in user space, bravo in the kernel.
kill -TERM "$BPID"; wait "$BPID" 2>/dev/null
kt_wait 30 no_vhci_copy || kt_fail "bravo's stop detached the copy"
start_bravo
kt_wait 30 listening "$BLOG" || kt_fail "bravo listens again"
kt_wait 60 logged "$BLOG" 'msg=attached'
check_copy "alpha in user space, bravo $(want_path)"
kt_check "bravo's \"attached\" line says path=$(want_path)" path_is "$BLOG" "$(want_path)"
kt_check "alpha's session path is pump" json_path "$A" pump

# A link whose records near the per-key limit is renewed: bravo ends it and
# attaches again with a fresh handshake (a low limit stands in for 2^24).
if [ "$KTLS" = yes ]; then
    kill -TERM "$BPID"; wait "$BPID" 2>/dev/null
    kt_wait 30 no_vhci_copy || kt_fail "bravo's stop detached the copy"
    start_bravo VELCORD_KTLS_RECORD_LIMIT=50
    kt_wait 30 listening "$BLOG" || kt_fail "bravo listens again"
    kt_wait 60 logged "$BLOG" 'msg=attached'
    check_copy "before the renewal"
    kt_wait 60 logged "$BLOG" 'record limit' && kt_ok "bravo renews a link at its record limit" \
        || kt_fail "bravo renews a link at its record limit"
    kt_wait 60 sh -c "[ \$(grep -c 'msg=attached' $BLOG) -ge 2 ]"
    check_copy "after the renewal"
fi

step "bravo detaches" $B detach alpha "$BUSID"
kt_wait 30 no_vhci_copy && kt_ok "vhci copy gone after detach" || kt_fail "vhci copy gone after detach"
step "alpha unshares" $A unshare "$BUSID"
kt_wait 30 ready "$BUSID" && kt_ok "$BUSID back with $KT_IFACE_DRIVER" \
    || kt_fail "$BUSID back with $KT_IFACE_DRIVER (now: $(iface_driver "$BUSID"))"
kt_check "usbip-host let $BUSID go" test ! -e "/sys/bus/usb/drivers/usbip-host/$BUSID"
AGAIN=$(data_sum "$BUSID")
[ "$AGAIN" = "$ORIG" ] && kt_ok "the device reads the same after release" \
    || kt_fail "the device reads the same after release"

# Plain unencrypted usbip with Debian's tools, for reference.
if [ "$KT_DEVICE" = storage ]; then
    usbipd -D -4 >/dev/null 2>&1
    kt_wait 10 sh -c 'netstat -ltn 2>/dev/null | grep -q ":3240 "'
    if kt_run usbip bind -b "$BUSID" && kt_run usbip attach -r 127.0.0.1 -b "$BUSID" && kt_wait 60 vhci_busid; then
        PBUSID=$(vhci_busid)
        kt_wait 60 ready "$PBUSID"
        bench PLAIN "$PBUSID"
        kt_run usbip detach -p "$(usbip port 2>/dev/null | sed -n 's/^Port \([0-9]*\):.*/\1/p' | head -n 1)"
        kt_wait 30 no_vhci_copy
    else
        kt_fail "plain usbip attach for the reference figures"
    fi
    kt_run usbip unbind -b "$BUSID"
    killall usbipd 2>/dev/null
    if [ -n "${KERNEL_LAT:-}" ] && [ -n "${PUMP_LAT:-}" ]; then
        kt_log "bench plain usbip: 4 KiB read ${PLAIN_LAT:-?} us, bulk ${PLAIN_BULK:-?} MiB/s"
        echo "$(awk -v kl="$KERNEL_LAT" -v pl="$PUMP_LAT" -v kb="$KERNEL_BULK" -v pb="$PUMP_BULK" \
            -v kc="$KERNEL_CPU" -v pc="$PUMP_CPU" 'BEGIN{
            c = pc > 0 ? sprintf("%.3f", kc/pc) : "n/a";
            printf "ktls: latency kernel/pump %.2f, bulk kernel/pump %.2f, node cpu kernel/pump %s", kl/pl, kb/pb, c}')"
    fi
fi

kill -TERM "$APID" "$BPID"
wait "$APID"; RA=$?
wait "$BPID"; RB=$?
[ "$RA" = 0 ] && [ "$RB" = 0 ] && kt_ok "both daemons stop cleanly" || kt_fail "both daemons stop cleanly ($RA, $RB)"
[ "$KT_FAILS" -eq 0 ] || show_logs
kt_exit
