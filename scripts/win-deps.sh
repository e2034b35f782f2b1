#!/usr/bin/env bash
# Cross-builds the libraries that velcord.exe and its tests link (OpenSSL,
# ncursesw, GoogleTest) from Debian's own source packages, once per version,
# into a cache outside the clone:
#   $VELCORD_WIN_CACHE/<key>/   include/ and lib/ of one set of versions
#   $VELCORD_WIN_CACHE/prefix   link to the current <key>
#   $VELCORD_WIN_CACHE/hdr      links to the header-only Linux packages
#                               (nlohmann, boost): never -I/usr/include,
#                               whose glibc headers would shadow mingw's.
# The cache defaults to ~/.cache/velcord-win. A second run with the same
# versions only checks its markers. Needs the deb-src entries and packages
# that scripts/install-deps.sh sets up.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${VELCORD_WIN_CACHE:-$HOME/.cache/velcord-win}
triple=x86_64-w64-mingw32
jobs=${VELCORD_JOBS:-$(nproc)}
# Raised whenever a library's build options below change, so that a cache
# built with the old ones is not taken for the new.
recipe=1

die() { echo "win-deps: $*" >&2; exit 1; }
log() { echo "win-deps: $*" >&2; }

for tool in $triple-gcc-posix $triple-g++-posix $triple-windres cmake apt-get dpkg-source; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps.sh"
done
for d in /usr/include/nlohmann /usr/include/boost; do
  [ -d "$d" ] || die "$d is missing: run scripts/install-deps.sh"
done

mkdir -p "$cache/src"
exec 9>"$cache/.lock"
flock 9  # another build of the same cache finishes first

# The versions apt-get source would fetch, from the local package lists.
uris=$(cd "$cache/src" && apt-get source --print-uris --only-source openssl ncurses googletest 2>&1) ||
  die "no source packages (run scripts/install-deps.sh, which adds the deb-src entries): $uris"
source_version() {
  local dsc
  dsc=$(grep -o "/$1_[^/' ]*\.dsc'" <<<"$uris" | head -n 1) || die "no source package $1"
  dsc=${dsc#/"$1"_}
  dsc=${dsc%.dsc\'}
  printf '%s\n' "${dsc//%7e/\~}"
}

openssl_v=$(source_version openssl)
ncurses_v=$(source_version ncurses)
gtest_v=$(source_version googletest)
gcc_v=$($triple-gcc-posix -dumpfullversion)
key="r$recipe-gcc$gcc_v-openssl$openssl_v-ncurses$ncurses_v-googletest$gtest_v"
key=${key//\~/_}
prefix="$cache/$key"
mkdir -p "$prefix"

# Unpacks a source package afresh (Debian's patches applied) and prints its
# directory; the downloaded files stay for the next build.
unpack() {
  local pkg=$1 ver=$2 dl="$cache/src/$1"
  local upstream=${ver#*:}
  upstream=${upstream%-*}
  mkdir -p "$dl"
  rm -rf "${dl:?}/$pkg-$upstream"
  (cd "$dl" && apt-get source -qq --only-source "$pkg=$ver" >&2) || die "apt-get source $pkg=$ver failed"
  [ -d "$dl/$pkg-$upstream" ] || die "apt-get source $pkg=$ver left no $dl/$pkg-$upstream"
  printf '%s\n' "$dl/$pkg-$upstream"
}

build_openssl() {
  local src
  src=$(unpack openssl "$openssl_v")
  (cd "$src" &&
    CC=gcc-posix CXX=g++-posix AR=ar RANLIB=ranlib RC=windres \
      ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$triple- \
      --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" >/dev/null &&
    make -j"$jobs" build_libs >/dev/null &&
    make install_dev >/dev/null) || die "OpenSSL build failed in $src"
  rm -rf "$src"
}

build_ncurses() {
  local src
  src=$(unpack ncurses "$ncurses_v")
  # README.MinGW's options: the Windows console driver and no terminfo
  # database, a static wide library, nothing but the libraries and headers.
  (cd "$src" &&
    CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-gcc-ar-posix RANLIB=$triple-gcc-ranlib-posix \
      BUILD_CC=gcc ./configure --host=$triple --prefix="$prefix" \
      --enable-widec --without-shared --with-normal --without-debug --enable-term-driver --enable-sp-funcs \
      --without-progs --without-tests --without-manpages --without-ada --without-cxx-binding \
      --disable-home-terminfo --disable-db-install --without-pkg-config \
      --enable-overwrite >/dev/null &&
    make -j"$jobs" libs >/dev/null &&
    make install.libs install.includes >/dev/null) || die "ncurses build failed in $src"
  rm -rf "$src"
}

build_googletest() {
  local src
  src=$(unpack googletest "$gtest_v")
  cmake -S "$src" -B "$src/build-mingw" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF >/dev/null &&
    cmake --build "$src/build-mingw" -j "$jobs" >/dev/null &&
    cmake --install "$src/build-mingw" >/dev/null || die "googletest build failed in $src"
  rm -rf "$src"
}

for lib in openssl:"$openssl_v" ncurses:"$ncurses_v" googletest:"$gtest_v"; do
  name=${lib%%:*}
  marker="$prefix/.built-$name"
  [ -e "$marker" ] && continue
  log "building $name ${lib#*:} into $prefix"
  start=$SECONDS
  "build_$name"
  echo "${lib#*:}" >"$marker"
  log "$name built in $((SECONDS - start)) s"
done

# The stable names, each replaced in one step.
ln -sfn "$key" "$cache/prefix.new" && mv -Tf "$cache/prefix.new" "$cache/prefix"
mkdir -p "$cache/hdr"
for d in nlohmann boost; do
  [ "$(readlink "$cache/hdr/$d" 2>/dev/null)" = "/usr/include/$d" ] ||
    { ln -sfn "/usr/include/$d" "$cache/hdr/$d.new" && mv -Tf "$cache/hdr/$d.new" "$cache/hdr/$d"; }
done
echo "$cache/prefix -> $key"
