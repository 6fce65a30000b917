#!/bin/sh
# Installs the build tree into a scratch prefix and checks what lands there,
# lints the man page, and builds the Debian package and checks its contents.
#   check_install.sh BUILD_DIR VERSION
set -eu
build=$1
version=$2
man="$build/elevpack.1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip_or_fail() {
  if [ "${CI:-}" = true ]; then fail "$* (CI must install it)"; fi
  echo "SKIP: $*"; exit 77
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ -x "$scratch/prefix/bin/elevpack" ] || fail "bin/elevpack not installed"
# Compressed as Debian's policy asks: gzip -9, no name or time stamp.
gz="$scratch/prefix/share/man/man1/elevpack.1.gz"
[ -f "$gz" ] || fail "man page not installed as man1/elevpack.1.gz"
gzip -dc "$gz" | cmp -s - "$man" || fail "installed man page is not the built one"
gzip -9 -n -c "$man" | cmp -s - "$gz" || fail "man page is not compressed with gzip -9 -n"
grep -q "^\.TH ELEVPACK 1 .* \"elevpack $version\" " "$man" || fail "man page does not name version $version"
cmp -s "$scratch/prefix/share/doc/elevpack/copyright" "$(dirname "$0")/../../LICENSE" || fail "licence not installed"
status=0
"$scratch/prefix/bin/elevpack" 2>"$scratch/banner" || status=$?
[ "$status" -eq 1 ] && grep -q "^ELEVPACK v$version: " "$scratch/banner" || fail "installed binary does not run"

# A build with GDAL installs its module beside the library folder, and the
# installed binary finds it there (an Esri ASCII grid is read through GDAL).
if [ -f "$build/elevpack_gdal.so" ]; then
  module=$(find "$scratch/prefix" -path '*/elevpack/elevpack_gdal.so' | head -n 1)
  [ -n "$module" ] || fail "the GDAL module is not installed"
  printf 'ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\nNODATA_value -9999\n1 2 3\n4 -9999 258\n' \
    >"$scratch/grid.asc"
  "$scratch/prefix/bin/elevpack" -q -y "$scratch/grid.asc" "$scratch/grid.tga" 2>"$scratch/log" ||
    fail "the installed binary does not read a raster through GDAL: $(cat "$scratch/log")"
  [ "$(od -An -tx1 -j18 "$scratch/grid.tga" | tr -d ' \n')" = 000100000200000300000400000000000201 ] ||
    fail "the installed binary converted the raster wrongly"
fi

# The man page renders without a warning.
command -v groff >/dev/null || skip_or_fail "groff is not installed (apt-get install groff)"
warnings=$(groff -ww -z -man "$man" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
if command -v mandoc >/dev/null; then
  mandoc -T lint -W warning "$man" || fail "mandoc warns"
fi

# cpack -G DEB makes a package with both files and the project's version.
command -v dpkg-deb >/dev/null || skip_or_fail "dpkg-deb is not installed"
(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$scratch"/package/elevpack_"$version"_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no elevpack_$version package: $(ls "$scratch/package")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is $(dpkg-deb -f "$deb" Version)"
contents=$(dpkg-deb -c "$deb")
echo "$contents" | grep -q ' ./usr/bin/elevpack$' || fail "package lacks /usr/bin/elevpack"
echo "$contents" | grep -q ' ./usr/share/man/man1/elevpack.1.gz$' || fail "package lacks the compressed man page"
echo "$contents" | grep -q ' ./usr/share/doc/elevpack/copyright$' || fail "package lacks its copyright file"
if [ -f "$build/elevpack_gdal.so" ]; then
  echo "$contents" | grep -q ' ./usr/lib/.*elevpack/elevpack_gdal.so$' || fail "package lacks the GDAL module"
  dpkg-deb -f "$deb" Depends | grep -q 'libgdal' || fail "package does not depend on GDAL: $(dpkg-deb -f "$deb" Depends)"
fi
echo "installed and packaged: $deb"
