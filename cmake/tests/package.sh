#!/usr/bin/env bash
# The Debian package, built from the build tree as `make package` builds it,
# looked at and unpacked into a scratch root (dpkg-deb -x: no dpkg database
# and no root needed), where its programs run: orbellina --version, orbscan
# --pages 1 into the user's pictures folder.
#
#   package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "package: $*" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/orbellina_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "not one package: ${debs[*]}"
deb=${debs[0]}

# The control fields: our name, the library dependencies found by
# dpkg-shlibdeps and the plug-ins Qt loads.
dpkg-deb -f "$deb" Package Version Architecture Depends > "$work/control"
grep -qx "Package: orbellina" "$work/control" || fail "$(cat "$work/control")"
for dependency in libqt6widgets6 libsane1 libtiff6 libqpdf29 qt6-qpa-plugins libqt6svg6; do
    grep -q "^Depends:.*\b$dependency\b" "$work/control" || fail "Depends lacks $dependency: $(cat "$work/control")"
done
if grep -q "^Depends:.*\(libTamsin\|liborb\)" "$work/control"; then fail "Depends names our own libraries"; fi

dpkg-deb -c "$deb" > "$work/contents"
for f in ./usr/bin/orbellina ./usr/lib/orbellina/libTamsin.so ./usr/share/applications/com.vessa.Orbellina.desktop \
         ./usr/share/man/man1/orbellina.1.gz ./usr/share/icons/hicolor/scalable/apps/com.vessa.Orbellina.svg; do
    grep -q " $f\$" "$work/contents" || fail "the package lacks $f"
done
if grep -q "usr/bin/\(tblc\|tbldump\|uicdump\|icscan\|orbinfo\)\$" "$work/contents"; then
    fail "the package holds the developers' tools"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
home=$work/home
mkdir -p "$home/.config" "$work/tmp"
mkdir -m 0700 "$work/run"
printf 'XDG_PICTURES_DIR="$HOME/Fotos"\n' > "$home/.config/user-dirs.dirs"
"$source/scripts/sim-config" "$work/sim.plist" --paper a4 --quick --glass 1.5 2 > /dev/null
user=(env -i "HOME=$home" "XDG_RUNTIME_DIR=$work/run" "TMPDIR=$work/tmp" PATH=/usr/bin:/bin TZ=UTC
      ORBELLINA_SCANNER_BACKEND=sim ORBELLINA_USB=sim ORBELLINA_BONJOUR=sim "ORBELLINA_SIMSCANNER=$work/sim.plist")
"${user[@]}" "$root/usr/bin/orbellina" --version > "$work/said" 2>&1 || fail "orbellina --version: $(cat "$work/said")"
grep -qx "orbellina (Orbellina) $(dpkg-deb -f "$deb" Version)" "$work/said" || fail "orbellina --version: $(cat "$work/said")"
"${user[@]}" "$root/usr/bin/orbscan" --pages 1 > "$work/said" 2>&1 || { cat "$work/said"; fail "orbscan did not scan"; }
grep -qx "1 page in 1 file saved to $home/Fotos" "$work/said" || { cat "$work/said"; fail "orbscan saved elsewhere"; }
echo "package: $(basename "$deb") installs and scans"
