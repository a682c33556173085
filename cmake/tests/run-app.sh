#!/usr/bin/env bash
# make run without a display, as a new user sees it: it says that the pages
# come from the simulated scanner, their paper (Letter here: the locale's
# LC_PAPER is en_US, compiled into a scratch LOCPATH), and where they went.
# The simulated devices answer at once (ORBELLINA_RUN_SIM_OPTIONS=--quick).
# Without such a locale the paper is A4.
#
#   run-app.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/run-app.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "run-app: $*" >&2
    exit 1
}

[[ $(LC_ALL=C "$source/scripts/sim-config" "$work/a4.plist") == "A4, 210 x 297 mm" ]] ||
    fail "the C locale's paper is not A4: $(LC_ALL=C locale width height)"
mkdir -p "$work/locale"
localedef -i en_US -f UTF-8 "$work/locale/en_US.UTF-8" 2> "$work/localedef.log" ||
    { cat "$work/localedef.log"; fail "cannot compile the en_US locale"; }

home=$work/home
mkdir -p "$home" "$work/tmp"
mkdir -m 0700 "$work/run"
env -i "HOME=$home" "XDG_RUNTIME_DIR=$work/run" "TMPDIR=$work/tmp" PATH=/usr/bin:/bin TZ=UTC \
    "LOCPATH=$work/locale" LC_PAPER=en_US.UTF-8 ORBELLINA_SCANNER_BACKEND=sim ORBELLINA_USB=sim ORBELLINA_BONJOUR=sim \
    ORBELLINA_RUN_SIM_OPTIONS=--quick "$source/scripts/run-app" "$build" > "$work/said" 2> "$work/err" ||
    { cat "$work/said" "$work/err"; fail "make run failed"; }
for line in \
    "make run: no display: one automatic scan into JPEG files (orbellina --unattended -o=auto -x=jpg), offscreen" \
    "make run: scanning from the simulated scanners (their feeders hold three sheets each, Letter, 8.5 x 11 in)" \
    "make run: 3 pages from the simulated scanner Vessa ZA120 USB, Letter, 216 x 279 mm (2550 x 3300 pixels at 300 dpi), saved in $home/Pictures"; do
    grep -qxF "$line" "$work/said" || { cat "$work/said"; fail "make run did not say: $line"; }
done
[[ $(find "$home/Pictures" -name '*.jpg' | wc -l) == 3 ]] || fail "not three pages in $home/Pictures"
echo "run-app: make run says what it did"
