#!/usr/bin/env bash
# The installed application, as a user gets it from `cmake --install` (what
# the Debian package holds): the tree, the desktop entry, metainfo, icons and
# manual pages, --help and --version of every program without a display, and
# the installed programs scanning with nothing of the build tree: the build's
# paths are out of the environment, no installed file names the build or
# source tree, and (where strace can trace) no file of either is opened.
# The user's pictures folder is a German one in user-dirs.dirs; the program's
# unattended scan and orbscan without --dest both save there.
#
#   install-tree.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/install-tree.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "install-tree: $*" >&2
    exit 1
}
prefix=$work/prefix
app=com.vessa.Orbellina
programs=(orbellina orbscan devicectl brisklet)

cmake --install "$build" --prefix "$prefix" --strip > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

# The tree: the user's programs, our libraries and plug-in beside each other,
# the resources; nothing of the tests or the developers' tools.
for p in "${programs[@]}"; do [[ -x $prefix/bin/$p ]] || fail "bin/$p is not installed"; done
extra=$(cd "$prefix/bin" && ls | grep -vxE 'orbellina|orbscan|devicectl|brisklet' || true)
[[ -z $extra ]] || fail "bin/ holds more than the user's programs: $extra"
for f in lib/orbellina/libTamsin.so lib/orbellina/libPardew.so lib/orbellina/vsxmpu2.plugin \
         share/orbellina/VsxUIL01.TBL share/orbellina/VsxUIL02.TBL share/orbellina/strings/en.toml \
         share/orbellina/app/unattended-answers.toml share/orbellina/device/MakerUSBIDs.plist; do
    [[ -f $prefix/$f ]] || fail "$f is not installed"
done
if find "$prefix" -name '*_tests' -o -name 'appstub' -o -name 'apphost' -o -name 'agentstub' -o -name '*survey_double*' \
        -o -name 'simnetscanner' -o -name 'orb_lockholder' -o -name '*.a' | grep -q .; then
    fail "test programs or static libraries are installed: $(find "$prefix" -name '*_tests' -o -name '*stub' -o -name '*.a')"
fi
for f in "$prefix"/bin/* "$prefix"/lib/orbellina/*; do
    runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    case $f in
        */bin/*) [[ $runpath == '$ORIGIN/../lib/orbellina' ]] || fail "$f has RUNPATH '$runpath'" ;;
        *) [[ $runpath == '$ORIGIN' ]] || fail "$f has RUNPATH '$runpath'" ;;
    esac
done
if hits=$(grep -rl --binary-files=text -e "$build" -e "$source" "$prefix"); then
    fail "installed files name the build or source tree: $hits"
fi

# The desktop entry, the metainfo and the icon in the hicolor theme.
desktop-file-validate "$prefix/share/applications/$app.desktop" || fail "the desktop entry does not validate"
grep -qx "Icon=$app" "$prefix/share/applications/$app.desktop" || fail "the desktop entry names another icon"
if grep -q '^MimeType=' "$prefix/share/applications/$app.desktop"; then fail "the desktop entry claims a MIME type"; fi
appstreamcli validate --no-net "$prefix/share/metainfo/$app.metainfo.xml" > "$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log"; fail "the metainfo does not validate"; }
grep -q "<launchable type=\"desktop-id\">$app.desktop</launchable>" "$prefix/share/metainfo/$app.metainfo.xml" ||
    fail "the metainfo does not launch the desktop entry"
xmllint --noout "$prefix/share/icons/hicolor/scalable/apps/$app.svg" || fail "the SVG icon is not well-formed"
for size in 16 22 24 32 48 64 128 256; do
    png=$prefix/share/icons/hicolor/${size}x${size}/apps/$app.png
    pngcheck -q "$png" > /dev/null || fail "$png is not a good PNG"
    # The IHDR chunk's width and height, big-endian at bytes 16 and 20.
    read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
    [[ $w == "$size" && $h == "$size" ]] || fail "$png is $w x $h"
done

# The manual pages render without a warning.
for p in "${programs[@]}"; do
    page=$prefix/share/man/man1/$p.1.gz
    [[ -f $page ]] || fail "no manual page $p(1)"
    MANWIDTH=80 man --warnings -l "$page" > "$work/man.out" 2> "$work/man.err" || fail "man cannot render $p(1)"
    [[ ! -s $work/man.err ]] || { cat "$work/man.err"; fail "$p(1) renders with warnings"; }
    grep -q "^NAME" "$work/man.out" || fail "$p(1) has no NAME section"
done

# A user of the installed copy: a fresh home whose pictures folder is
# "Bilder", nothing of the build in the environment, no display. The
# simulated scanners answer at once with small pages.
home=$work/home
mkdir -p "$home/.config" "$work/tmp"
mkdir -m 0700 "$work/run"
printf '# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/Schreibtisch"\nXDG_PICTURES_DIR="$HOME/Bilder"\n' \
    > "$home/.config/user-dirs.dirs"
"$source/scripts/sim-config" "$work/sim.plist" --paper a4 --quick --glass 1.5 2 --sheets 1 > /dev/null
user=(env -i "HOME=$home" "XDG_RUNTIME_DIR=$work/run" "TMPDIR=$work/tmp" PATH=/usr/bin:/bin TZ=UTC
      ORBELLINA_SCANNER_BACKEND=sim ORBELLINA_USB=sim ORBELLINA_BONJOUR=sim "ORBELLINA_SIMSCANNER=$work/sim.plist"
      ORBELLINA_WORKSPACE=record:-)

# --help and --version answer at once and start nothing: no socket, no
# autostart entry, no settings.
for p in "${programs[@]}"; do
    for option in --help -h --version; do
        "${user[@]}" "$prefix/bin/$p" "$option" > "$work/out" 2>&1 || fail "$p $option exits $?: $(cat "$work/out")"
        case $option in
            --version) grep -qx "$p (Orbellina) [0-9.]*" "$work/out" || fail "$p --version says: $(cat "$work/out")" ;;
            *) grep -q "^usage: $p" "$work/out" || fail "$p $option says: $(cat "$work/out")" ;;
        esac
    done
done
left=$(cd "$work" && find run home -mindepth 1 ! -path 'home/.config' ! -path 'home/.config/user-dirs.dirs')
[[ -z $left ]] || fail "--help or --version left files behind: $left"

# Traces every file the program touches, where strace can.
trace=()
if strace -f -qq -o /dev/null true 2> /dev/null; then
    trace=(strace -f -qq -e trace=%file,%process -o "$work/trace")
else
    echo "install-tree: strace cannot trace here; the files opened are not checked" >&2
fi
untouched() {
    [[ ${#trace[@]} -eq 0 ]] && return 0
    if grep -F -e "$build" -e "$source" "$work/trace" > "$work/touched"; then
        head -5 "$work/touched" >&2
        fail "$1 touched the build or source tree"
    fi
}

"${user[@]}" "${trace[@]}" "$prefix/bin/orbellina" --unattended -o=auto -x=jpg > "$work/out" 2> "$work/err" ||
    { cat "$work/out" "$work/err"; fail "the installed orbellina did not scan"; }
untouched orbellina
grep -qx "saved $home/Bilder/IMG_[0-9]*_0001.jpg" "$work/out" || { cat "$work/out"; fail "orbellina saved elsewhere"; }

"${user[@]}" "${trace[@]}" "$prefix/bin/orbscan" --pages 1 > "$work/out" 2> "$work/err" ||
    { cat "$work/out" "$work/err"; fail "the installed orbscan did not scan"; }
untouched orbscan
grep -qx "1 page in 1 file saved to $home/Bilder" "$work/out" || { cat "$work/out"; fail "orbscan saved elsewhere"; }
[[ $(find "$home/Bilder" -name '*.jpg' | wc -l) == 2 ]] || fail "not two pages in Bilder: $(ls -R "$home")"
[[ ! -e $home/Pictures ]] || fail "a Pictures folder was made beside Bilder"

# The agent's autostart entry, as the installed programs write it, names the
# installed agent and validates.
"${user[@]}" "$prefix/bin/devicectl" agent off > "$work/out" 2>&1 || fail "devicectl agent off: $(cat "$work/out")"
entry=$home/.config/autostart/com.vessa.orbellina.Brisklet.desktop
desktop-file-validate "$entry" || fail "the agent's autostart entry does not validate"
grep -qx "Exec=\"$prefix/bin/brisklet\"" "$entry" || fail "the autostart entry starts another agent: $(cat "$entry")"
echo "install-tree: the installed tree works"
