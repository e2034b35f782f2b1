#!/usr/bin/env bash
# Builds the Debian packages (velcord, and velcord-gui, the desktop app) with
# the README's commands and checks them: lintian, their contents, the desktop
# entry and AppStream metainfo, and a whole life (install, use, remove,
# purge, then install.sh over a removed package) on a throwaway root: an
# overlay on / in a mount namespace of its own, with no systemd running, so
# the maintainer scripts run under set -e as on a machine being set up. Then packaging/linux/install.sh installs,
# reinstalls and uninstalls on another throwaway root. Exits 77 (skipped)
# without root or the tools it needs.
#   tests/package/run.sh [BUILD_DIR]     (default build/package)
# VELCORD_TRACE=1 traces the steps run in the throwaway roots.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
# Absolute, since parts of the test run with another working directory.
build=$(realpath -m "${1:-$src/build/package}")

skip() {
	echo "package test skipped: $*"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (mount namespaces, dpkg on a throwaway root)"
for t in cpack dpkg-deb dpkg-shlibdeps lintian unshare chroot setpriv desktop-file-validate \
	appstreamcli rsvg-convert; do
	command -v "$t" >/dev/null || skip "$t is not installed"
done
unshare -m true 2>/dev/null || skip "cannot make a mount namespace here"

fail() {
	echo "package test FAILED: $*" >&2
	exit 1
}

echo "--- building the packages"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELCORD_BENCH=OFF \
	-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
targets=$(ninja -C "$build" -t targets all)
grep -q '^velcord-gui:' <<<"$targets" ||
	skip "velcord-gui cannot be built here (needs libwebkit2gtk-4.1-dev)"
cmake --build "$build" --target velcord velcord-gui velcord_docs
rm -f "$build"/velcord_*.deb "$build"/velcord-gui_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/velcord_*.deb)
gui_deb=$(ls "$build"/velcord-gui_*.deb)
echo "$deb"
echo "$gui_deb"

echo "--- lintian"
lintian --fail-on error,warning --tag-display-limit 0 "$deb" "$gui_deb" ||
	fail "lintian reports errors or warnings"

echo "--- contents"
want="./usr/bin/velcord
./usr/lib/modules-load.d/velcord.conf
./usr/lib/systemd/system/velcord.service
./usr/share/bash-completion/completions/velcord
./usr/share/doc/velcord/README.md
./usr/share/doc/velcord/changelog.gz
./usr/share/doc/velcord/copyright
./usr/share/man/man1/velcord.1.gz"
got=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
[ "$got" = "$want" ] || fail "package files differ:
$(diff <(echo "$want") <(echo "$got") || true)"
dpkg-deb -c "$deb" | awk '$2 != "root/root" { bad = 1; print } END { exit bad }' ||
	fail "files not owned by root"
ctl=$(dpkg-deb -f "$deb" Package Depends)
echo "$ctl"
grep -q '^Depends: .*adduser' <<<"$ctl" || fail "no dependency on adduser"
grep -q '^Depends: .*libncursesw6' <<<"$ctl" || fail "no dependency on libncursesw6"
# Nothing of the desktop's libraries on a server.
if grep -Eq 'webkit|gtk' <<<"$ctl"; then fail "the velcord package depends on the desktop libraries"; fi
dpkg-deb -f "$deb" Description | grep -q '^ node; the node with a USB device shares it' ||
	fail "the package description lost its text: $(dpkg-deb -f "$deb" Description)"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/velcord.1.gz | gunzip |
	grep -q '^\\fBservice install' || fail "the manual page lacks the service command"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/velcord.1.gz | gunzip |
	grep -q '^\\fBwait PEER DEVICE' || fail "the manual page lacks the wait command"
for d in "$deb" "$gui_deb"; do
	dpkg-deb --fsys-tarfile "$d" | tar -xO --wildcards './usr/share/doc/*/copyright' |
		grep -qx 'SPDX-License-Identifier: Apache-2.0' || fail "$d: no licence in the copyright file"
	dpkg-deb --fsys-tarfile "$d" | tar -xO --wildcards './usr/share/doc/*/changelog.gz' | gunzip |
		head -n 1 | grep -qF "velcord ($(dpkg-deb -f "$d" Version)) " ||
		fail "$d: the changelog does not start with this version"
done

# A throwaway root: changes land in $tmp/upper, which is compared below.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$deb" "$tmp/velcord.deb"
cp "$gui_deb" "$tmp/velcord-gui.deb"

echo "--- the desktop app's package"
icons="16 22 24 32 48 64 128 256"
want_gui="./usr/bin/velcord-gui
./usr/share/applications/invalid.velcord.gui.desktop
./usr/share/doc/velcord-gui/changelog.gz
./usr/share/doc/velcord-gui/copyright
$(for n in $icons; do echo "./usr/share/icons/hicolor/${n}x${n}/apps/velcord.png"; done)
./usr/share/icons/hicolor/scalable/apps/velcord.svg
./usr/share/man/man1/velcord-gui.1.gz
./usr/share/metainfo/invalid.velcord.gui.metainfo.xml"
want_gui=$(sort <<<"$want_gui")
got=$(dpkg-deb --fsys-tarfile "$gui_deb" | tar -t | grep -v '/$' | sort)
[ "$got" = "$want_gui" ] || fail "velcord-gui package files differ:
$(diff <(echo "$want_gui") <(echo "$got") || true)"
dpkg-deb -c "$gui_deb" | awk '$2 != "root/root" { bad = 1; print } END { exit bad }' ||
	fail "velcord-gui files not owned by root"
ctl=$(dpkg-deb -f "$gui_deb" Depends)
echo "$ctl"
grep -q "^velcord (= $(dpkg-deb -f "$deb" Version))," <<<"$ctl" ||
	fail "velcord-gui does not depend on this velcord"
grep -q 'libwebkit2gtk-4\.1' <<<"$ctl" || fail "velcord-gui does not depend on WebKitGTK"
gui_tree=$tmp/gui-tree
dpkg-deb -x "$gui_deb" "$gui_tree"
desktop-file-validate "$gui_tree"/usr/share/applications/*.desktop || fail "desktop-file-validate refuses the entry"
# The metainfo with the desktop entry and icon that it names.
appstreamcli validate-tree --no-net "$gui_tree" || fail "appstreamcli refuses the metainfo"
grep -qF "<release version=\"$(dpkg-deb -f "$gui_deb" Version)\"" \
	"$gui_tree"/usr/share/metainfo/invalid.velcord.gui.metainfo.xml || fail "the metainfo names another release"
for n in $icons; do
	# A PNG's size: bytes 16 to 23 of its header, width and height.
	size=$(od -An -tu1 -j16 -N8 "$gui_tree/usr/share/icons/hicolor/${n}x${n}/apps/velcord.png" | awk '{
		print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 "x" $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
	[ "$size" = "${n}x${n}" ] || fail "the ${n}x${n} icon is $size"
done

in_root() { # SCRIPT: runs SCRIPT with sh -e in a fresh throwaway root
	rm -rf "$tmp/upper" "$tmp/work" "$tmp/root"
	mkdir -p "$tmp/upper" "$tmp/work" "$tmp/root"
	unshare -m --propagation private sh -ec '
		tmp=$1 src=$2 script=$3
		mount -t overlay overlay -o "lowerdir=/,upperdir=$tmp/upper,workdir=$tmp/work" "$tmp/root"
		mount -t proc proc "$tmp/root/proc"
		mount --rbind /dev "$tmp/root/dev"
		mount -t tmpfs tmpfs "$tmp/root/run"
		mount -t tmpfs tmpfs "$tmp/root/tmp"
		mkdir -p "$tmp/root/$src"
		mount --bind "$src" "$tmp/root/$src"
		cp "$tmp/velcord.deb" "$tmp/velcord-gui.deb" "$tmp/root/tmp/"
		chroot "$tmp/root" /bin/sh -ec${VELCORD_TRACE:+x} "$script"
	' sh "$tmp" "$src" "$1"
}

# Waits (bounded) until the node answers a member of the velcord group.
wait_status='
	gid=$(getent group velcord | cut -d: -f3)
	i=0
	until setpriv --reuid=65534 --regid=65534 --groups="$gid" velcord status >/tmp/status 2>&1; do
		i=$((i + 1))
		[ $i -lt 200 ] || { cat /tmp/status /tmp/daemon.log; exit 1; }
		sleep 0.1
	done
'

echo "--- install, use, remove, purge"
in_root '
	[ ! -d /run/systemd/system ]
	dpkg -i /tmp/velcord.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
	dpkg -s velcord | grep -q "^Status: install ok installed"
	getent group velcord >/dev/null
	[ "$(stat -c "%U:%G %a" /var/lib/velcord)" = "root:velcord 750" ]
	velcord version | grep -q "^velcord "
	bash -c ". /usr/share/bash-completion/completions/velcord && complete -p velcord" >/dev/null
	zcat /usr/share/man/man1/velcord.1.gz | grep -q "^\.TH VELCORD 1"
	systemd-analyze verify --man=no /usr/lib/systemd/system/velcord.service
	# Without systemd the service command says so and changes nothing.
	if velcord service install 2>/tmp/err; then exit 1; fi
	grep -q "systemd is not running" /tmp/err
	[ ! -e /etc/systemd/system/velcord.service ]

	# The node as the package sets it up, and a group member who is not root.
	velcord daemon --no-mdns --listen 127.0.0.1:0 >/tmp/daemon.log 2>&1 &
	pid=$!
	'"$wait_status"'
	grep -q "^Node: .*(version " /tmp/status
	if setpriv --reuid=65534 --regid=65534 --clear-groups velcord status 2>/dev/null; then exit 1; fi
	kill $pid
	wait $pid || true

	# The desktop app beside it, in place where menus and software centres
	# look, holding velcord while it is installed and leaving nothing behind.
	dpkg -i /tmp/velcord-gui.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
	dpkg -s velcord-gui | grep -q "^Status: install ok installed"
	desktop-file-validate /usr/share/applications/invalid.velcord.gui.desktop
	grep -qx "Exec=velcord-gui" /usr/share/applications/invalid.velcord.gui.desktop
	[ -f /usr/share/icons/hicolor/scalable/apps/velcord.svg ]
	[ -f /usr/share/icons/hicolor/48x48/apps/velcord.png ]
	appstreamcli validate --no-net /usr/share/metainfo/invalid.velcord.gui.metainfo.xml >/dev/null
	zcat /usr/share/man/man1/velcord-gui.1.gz | grep -q "^\.TH VELCORD-GUI 1"
	# Its libraries resolve: the usage needs no display.
	velcord-gui --help 2>&1 | grep -q "^Usage of velcord-gui:"
	if dpkg -r velcord >/tmp/dpkg.log 2>&1; then exit 1; fi
	grep -q "velcord-gui depends on velcord" /tmp/dpkg.log || { cat /tmp/dpkg.log; exit 1; }
	dpkg -P velcord-gui >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
	[ ! -e /usr/bin/velcord-gui ] && [ ! -e /usr/share/applications/invalid.velcord.gui.desktop ]
	[ ! -e /usr/share/icons/hicolor/scalable/apps/velcord.svg ] && [ ! -e /usr/share/doc/velcord-gui ]

	# A unit that the packaged program wrote (systemctl stands in) goes with
	# the package at purge, enabled or not.
	unit=/etc/systemd/system/velcord.service
	wants=/etc/systemd/system/multi-user.target.wants/velcord.service
	VELCORD_SYSTEMCTL=/bin/true velcord service install >/dev/null
	mkdir -p "$(dirname "$wants")"
	ln -sf "$unit" "$wants"

	dpkg -r velcord >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
	[ ! -e /usr/bin/velcord ] && [ ! -e /usr/lib/systemd/system/velcord.service ]
	[ -f /var/lib/velcord/config.json ]
	[ -f "$unit" ]
	dpkg -P velcord >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
	[ ! -e /var/lib/velcord ]
	[ ! -e "$unit" ]
	[ ! -L "$wants" ]
	! dpkg -s velcord >/dev/null 2>&1

	# Removed, not purged, the package leaves its unit masked. A velcord
	# installed by hand says so, install.sh lifts the mask, and a unit that
	# names that velcord outlives the purge of the package.
	find /usr/local -type d | sort >/tmp/dirs-before
	dpkg -i /tmp/velcord.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
	cp /usr/bin/velcord /tmp/velcord
	dpkg -r velcord >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
	[ "$(readlink "$unit")" = /dev/null ]
	if VELCORD_SYSTEMCTL=/bin/true /tmp/velcord service install 2>/tmp/err; then exit 1; fi
	grep -q "service velcord is masked ($unit links to /dev/null" /tmp/err || { cat /tmp/err; exit 1; }
	'"$src"'/packaging/linux/install.sh --build-dir '"$build"' >/tmp/i.log 2>&1 || { cat /tmp/i.log; exit 1; }
	grep -q "^install.sh: unmasked velcord.service" /tmp/i.log
	[ ! -e "$unit" ]
	[ -x /usr/local/bin/velcord ]
	VELCORD_SYSTEMCTL=/bin/true /usr/local/bin/velcord service install >/dev/null
	dpkg -P velcord >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
	grep -q "^ExecStart=/usr/local/bin/velcord daemon$" "$unit"
	VELCORD_SYSTEMCTL=/bin/true /usr/local/bin/velcord service uninstall
	'"$src"'/packaging/linux/install.sh --uninstall --purge >/dev/null
	[ ! -e /var/lib/velcord ]
	[ ! -e /var/lib/velcord-install ]
	# The folders install.sh made go too.
	find /usr/local -type d | sort | diff /tmp/dirs-before -
'
# What purge leaves: dpkg's own records and logs, the man index, the menu
# and icon caches that dpkg's triggers rebuilt, and the system group (Debian
# keeps system groups, so that files they own elsewhere keep a name).
left=$(cd "$tmp/upper" && find . -mindepth 1 \( -type f -o -type l -o -type c \) | sort |
	grep -Ev '^\./(var/lib/dpkg/|var/log/|var/cache/(man|debconf)/|etc/(group|gshadow)-?$|etc/\.pwd\.lock$)' |
	grep -Evx '\./usr/share/(applications/mimeinfo|icons/hicolor/icon-theme)\.cache' || true)
[ -z "$left" ] || fail "purge left files behind:
$left"
grep -q '^velcord:' "$tmp/upper/etc/group" || fail "the velcord group was not created"

echo "--- install.sh: install twice, use, uninstall"
in_root '
	# Refused before anything changes: a prefix where systemd finds no
	# service, and --purge without --uninstall.
	for args in "--prefix /opt/velcord" --purge; do
		if '"$src"'/packaging/linux/install.sh $args --build-dir /nonexistent 2>/tmp/err; then exit 1; fi
		grep -q "^install.sh: --p" /tmp/err || { cat /tmp/err; exit 1; }
	done
	[ ! -e /opt/velcord ]
	[ ! -e /var/lib/velcord-install ]
	'"$src"'/packaging/linux/install.sh --prefix /usr --build-dir '"$build"' >/tmp/i1.log 2>&1 ||
		{ cat /tmp/i1.log; exit 1; }
	sum1=$(md5sum /usr/bin/velcord /usr/lib/systemd/system/velcord.service)
	'"$src"'/packaging/linux/install.sh --prefix /usr --build-dir '"$build"' >/tmp/i2.log 2>&1 ||
		{ cat /tmp/i2.log; exit 1; }
	[ "$(md5sum /usr/bin/velcord /usr/lib/systemd/system/velcord.service)" = "$sum1" ]
	grep -q "ExecStart=/usr/bin/velcord daemon" /usr/lib/systemd/system/velcord.service
	grep -q "^Environment=GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0$" /usr/lib/systemd/system/velcord.service
	[ -f /usr/share/bash-completion/completions/velcord ] && [ -f /usr/lib/modules-load.d/velcord.conf ]
	# The desktop app comes along, with its menu entry and icons.
	[ -x /usr/bin/velcord-gui ] && [ -f /usr/share/applications/invalid.velcord.gui.desktop ]
	[ -f /usr/share/icons/hicolor/256x256/apps/velcord.png ]
	velcord daemon --no-mdns --listen 127.0.0.1:0 >/tmp/daemon.log 2>&1 &
	pid=$!
	'"$wait_status"'
	kill $pid
	wait $pid || true
	'"$src"'/packaging/linux/install.sh --uninstall >/dev/null
	[ ! -e /usr/bin/velcord ] && [ ! -e /usr/share/doc/velcord ] && [ -d /var/lib/velcord ]
	'"$src"'/packaging/linux/install.sh --uninstall --purge >/dev/null
	[ ! -e /var/lib/velcord ]
'
left=$(cd "$tmp/upper" && find . -mindepth 1 \( -type f -o -type l \) | sort |
	grep -Ev '^\./(etc/(group|gshadow|passwd|shadow)-?|etc/\.pwd\.lock|var/log/.*)$' || true)
[ -z "$left" ] || fail "install.sh --uninstall --purge left files behind:
$left"

echo "--- package test passed"
