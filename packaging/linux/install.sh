#!/bin/sh
# Builds velcord from this source tree and installs it with its service, for
# machines without the Debian package. Running it again updates the install
# and restarts the service.
#
#   install.sh [--prefix DIR] [--build-dir DIR]    build and install; DIR is /usr/local
#                                                  (the default) or /usr, where systemd
#                                                  finds the service
#   install.sh --uninstall [--purge]               remove what it installed; --purge
#                                                  also removes /var/lib/velcord
set -eu

src=$(cd "$(dirname "$0")/../.." && pwd)
prefix=/usr/local
build=
action=install
purge=no

usage() {
	sed -n '2,12s/^# \{0,1\}//p' "$0" >&2
	exit 2
}

while [ $# -gt 0 ]; do
	case $1 in
	--prefix) [ $# -ge 2 ] || usage; prefix=$2; shift ;;
	--prefix=*) prefix=${1#*=} ;;
	--build-dir) [ $# -ge 2 ] || usage; build=$2; shift ;;
	--build-dir=*) build=${1#*=} ;;
	--uninstall) action=uninstall ;;
	--purge) purge=yes ;;
	-h | --help) usage ;;
	*) echo "install.sh: unknown argument $1" >&2; usage ;;
	esac
	shift
done
if [ "$action" = install ]; then
	if [ "$purge" = yes ]; then
		echo "install.sh: --purge goes with --uninstall" >&2
		exit 2
	fi
	# systemd looks for units and module lists under these prefixes only.
	case $prefix in
	/usr | /usr/local) ;;
	*) echo "install.sh: --prefix must be /usr or /usr/local (systemd does not look for the service in $prefix)" >&2; exit 2 ;;
	esac
fi
[ -n "$build" ] || build=$src/build/install
# What was installed, for --uninstall; kept beside the state it describes.
manifest=/var/lib/velcord-install/files
# Folders that the install made, removed with --uninstall when empty.
made_dirs=/var/lib/velcord-install/dirs

if [ "$(id -u)" -ne 0 ]; then
	echo "install.sh: run as root (it installs a system service)" >&2
	exit 1
fi

systemd_runs() { [ -d /run/systemd/system ]; }

uninstall() {
	if systemd_runs; then
		systemctl disable --now velcord.service >/dev/null 2>&1 || true
	fi
	if [ -f "$manifest" ]; then
		while IFS= read -r f; do
			rm -f "$f"
			# Folders of our own go with their last file.
			case $f in */share/doc/velcord/* | */share/doc/velcord-gui/*) rmdir "$(dirname "$f")" 2>/dev/null || true ;; esac
		done <"$manifest"
		if [ -f "$made_dirs" ]; then
			# Deepest first: a folder sorts after the folders inside it.
			sort -ru "$made_dirs" | while IFS= read -r d; do rmdir "$d" 2>/dev/null || true; done
		fi
		rm -rf "$(dirname "$manifest")"
	fi
	if systemd_runs; then
		systemctl daemon-reload || true
	fi
	if [ "$purge" = yes ]; then
		rm -rf /var/lib/velcord
	fi
	if [ "$purge" = yes ]; then
		echo "velcord uninstalled, and its state removed"
	else
		echo "velcord uninstalled (its state stays in /var/lib/velcord)"
	fi
}

if [ "$action" = uninstall ]; then
	uninstall
	exit 0
fi

# A removed (not purged) Debian package leaves the unit masked, a link to
# /dev/null in /etc, and the service of this install would never start.
# deb-systemd-helper records the masks it made; any other is the admin's.
unit=/etc/systemd/system/velcord.service
if [ -L "$unit" ] && [ "$(readlink "$unit")" = /dev/null ]; then
	package_mask=/var/lib/systemd/deb-systemd-helper-masked/velcord.service
	if [ ! -e "$package_mask" ]; then
		echo "install.sh: velcord.service is masked ($unit links to /dev/null); run 'systemctl unmask velcord' first" >&2
		exit 1
	fi
	rm -f "$unit" "$package_mask"
	echo "install.sh: unmasked velcord.service (the removed velcord package had masked it)"
fi

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELCORD_BENCH=OFF \
	-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
targets="velcord velcord_docs"
gui=no
if ninja -C "$build" -t targets all | grep -q '^velcord-gui:'; then
	targets="$targets velcord-gui"
	gui=yes
fi
# shellcheck disable=SC2086
cmake --build "$build" --target $targets
# The folders that this install makes, from a trial install into a staging
# root: the desktop app alone brings a dozen (icon sizes, menu entries).
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" >/dev/null
if [ "$gui" = yes ]; then DESTDIR=$stage cmake --install "$build" --component gui >/dev/null; fi
new_dirs=$(cd "$stage" && find . -mindepth 1 -type d | sed 's|^\.||' | while IFS= read -r d; do
	[ -d "$d" ] || echo "$d"
done)
rm -rf "$stage"
# A file left from an earlier install that this one no longer has goes too.
old=$(dirname "$manifest")/files.old
mkdir -p "$(dirname "$manifest")"
if [ -f "$manifest" ]; then cp "$manifest" "$old"; else : >"$old"; fi
cmake --install "$build" --strip
cp "$build/install_manifest.txt" "$manifest"
printf '\n' >>"$manifest"
if [ "$gui" = yes ]; then
	cmake --install "$build" --strip --component gui
	cat "$build/install_manifest_gui.txt" >>"$manifest"
	printf '\n' >>"$manifest"
fi
while IFS= read -r f; do
	if [ -n "$f" ] && ! grep -qxF "$f" "$manifest"; then rm -f "$f"; fi
done <"$old"
rm -f "$old"
if [ -n "$new_dirs" ]; then printf '%s\n' "$new_dirs" >>"$made_dirs"; fi

if ! getent group velcord >/dev/null; then
	groupadd --system velcord
fi
if [ ! -d /var/lib/velcord ]; then
	mkdir -p /var/lib/velcord
	chown root:velcord /var/lib/velcord
	chmod 0750 /var/lib/velcord
fi

if systemd_runs; then
	systemctl daemon-reload
	systemctl restart systemd-modules-load.service || true
	systemctl enable velcord.service
	systemctl restart velcord.service
	echo "velcord installed in $prefix and started (systemctl status velcord)"
else
	echo "velcord installed in $prefix; systemd is not running, so the service was not started"
fi
