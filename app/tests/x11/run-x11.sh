#!/bin/bash
# The main window under a real X server (Xvfb): orbellina on the simulated
# scanners, their feeders holding one sheet per pass, in a fresh HOME and XDG folders, with the UI
# probe and its pictures and the recording hand-off. Auto Scan's format is
# first set to one multi-page PDF through the settings model (orbscan --set,
# as the preferences window would), so the scan asks for more pages.
# xdotool clicks the Auto Scan button where the probe says it is and OK on
# the automatic-scan note; the progress window shows and closes; the
# next-page question is answered Next Page once, then Finish; the saved PDF
# holds the pages of both passes (pdfinfo) and was handed off; the quit event
# ends the program with 0 and no lock file is left. Every wait is bounded at
# 60 s. 77 when Xvfb or xdotool is missing.
#
#   run-x11.sh ORBELLINA X11-QUIT ORBSCAN OUTPUT-FOLDER SOURCE-FOLDER
set -u
if [ "${1:-}" != "--inner" ]; then
    for tool in xvfb-run xdotool pdfinfo python3; do
        command -v "$tool" > /dev/null || { echo "x11: $tool is not installed (scripts/install-deps)"; exit 77; }
    done
    out=$4
    rm -rf "$out"
    mkdir -p "$out/home" "$out/shots" "$out/run"
    chmod 700 "$out/run"
    # The simulated scanners with one sheet in each feeder: a pass scans one
    # page. They answer within hundredths of a second (the scanner's own
    # three-second warm-up and page times would only make the waits longer).
    python3 - "$5/resources/simscanner/feeder-three-sheets.plist" "$out/scanners.plist" <<'PY' || exit 1
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    scanners = plistlib.load(f)
quick = {"appear": 0.02, "open": 0.02, "ready": 0.02, "warmUp": 0.05, "close": 0.01, "select": 0.01,
         "message": 0.01, "pageOverhead": 0.02}
for device in scanners["devices"]:
    device["timing"] = dict(quick)
    for unit in device.get("units", []):
        if "sheets" in unit:
            unit["sheets"] = 1
with open(sys.argv[2], "wb") as f:
    plistlib.dump(scanners, f)
PY
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inner "$@"
fi
shift
orbellina=$1 quit=$2 orbscan=$3 out=$4
export HOME=$out/home XDG_CONFIG_HOME=$out/home/.config XDG_DATA_HOME=$out/home/.local/share
export XDG_CACHE_HOME=$out/home/.cache XDG_STATE_HOME=$out/home/.local/state XDG_RUNTIME_DIR=$out/run
export ORBELLINA_SCANNER_BACKEND=sim ORBELLINA_SIMSCANNER=$out/scanners.plist

# Auto Scan's format: one multi-page PDF (4326), the setting that asks for
# more pages after each pass. orbscan scans one sheet on the way and saves
# the change for later runs.
ORBELLINA_WORKSPACE=record:$out/setup-handoff.jsonl timeout 60 "$orbscan" --function 3301 --set 3576=4326 \
    > "$out/orbscan.log" 2>&1 || { echo "x11: orbscan could not set the format"; cat "$out/orbscan.log"; exit 1; }
grep -q "ask for another page" "$out/orbscan.log" || { echo "x11: the format does not ask for more pages"; cat "$out/orbscan.log"; exit 1; }

export ORBELLINA_WORKSPACE=record:$out/handoff.jsonl
export ORBELLINA_UI_PROBE=$out/probe.jsonl ORBELLINA_UI_PROBE_SHOTS=$out/shots QT_QPA_PLATFORM=xcb

"$orbellina" > "$out/orbellina.log" 2>&1 &
pid=$!
fail() {
    echo "x11: $*"
    # A program that does not end on TERM within 5 s is killed.
    kill -TERM "$pid" 2> /dev/null
    for _ in $(seq 25); do
        kill -0 "$pid" 2> /dev/null || break
        sleep 0.2
    done
    kill -KILL "$pid" 2> /dev/null
    echo "--- probe"; cut -c1-300 "$out/probe.jsonl" 2> /dev/null
    echo "--- orbellina"; tail -20 "$out/orbellina.log"
    exit 1
}
# How many probe lines say that dialog $1 was $2 ("shown" or "closed").
count() {
    local n
    n=$(grep -c "\"dialog\":$1,\"event\":\"$2\"" "$out/probe.jsonl" 2> /dev/null)
    echo "${n:-0}"
}
# Waits (at most 60 s) until dialog $1 was $2 at least $3 times.
waitFor() {
    for _ in $(seq 300); do
        [ "$(count "$1" "$2")" -ge "$3" ] && return 0
        kill -0 "$pid" 2> /dev/null || fail "orbellina ended while waiting for $1 $2"
        sleep 0.2
    done
    fail "no $1 $2 within 60 s"
}
# Clicks the centre of control $2 of the last shown dialog $1.
click() {
    local at
    at=$(python3 - "$out/probe.jsonl" "$1" "$2" <<'PY'
import json, sys
dialog, control, at = int(sys.argv[2]), int(sys.argv[3]), ""
for line in open(sys.argv[1]):
    o = json.loads(line)
    if o["dialog"] == dialog and o["event"] == "shown":
        for c in o["controls"]:
            if c["id"] == control and c["enabled"]:
                x, y, w, h = c["rect"]
                at = f"{x + w // 2} {y + h // 2}"
print(at)
PY
)
    [ -n "$at" ] || fail "dialog $1 shows no enabled control $2"
    # shellcheck disable=SC2086
    xdotool mousemove $at click 1 || fail "xdotool could not click $1/$2"
}

# The scanners orbscan registered spare the start its device refresh under
# a progress window; should one show, the function buttons take clicks once
# it has closed.
waitFor 3300 shown 1
waitFor 8114 closed "$(count 8114 shown)"
closedBefore=$(count 8114 closed)
click 3300 3301
# The automatic-scan note (a machine short of disk space asks first whether
# to scan anyway: the probe's lines printed on failure show it).
waitFor 8117 shown 1
click 8117 1
waitFor 8114 closed $((closedBefore + 1))
# The next-page question after each pass: Next Page (1) once, then Finish (2).
waitFor 8124 shown 1
click 8124 1
waitFor 8124 shown 2
click 8124 2
for _ in $(seq 300); do
    [ -s "$out/handoff.jsonl" ] && break
    sleep 0.2
done
[ -s "$out/handoff.jsonl" ] || fail "nothing handed off within 60 s"
saved=$(python3 -c 'import json,sys; print("\n".join(json.loads(l)["paths"][0] for l in open(sys.argv[1])))' "$out/handoff.jsonl")
[ -n "$saved" ] || fail "the hand-off names no file"
for f in $saved; do
    # One page from each pass.
    pages=$(pdfinfo "$f" 2> /dev/null | awk '/^Pages:/ { print $2 }')
    [ "${pages:-0}" -eq 2 ] || fail "$f is not a whole PDF of both passes (pages: ${pages:-none})"
    echo "x11: saved $f ($pages pages)"
done

"$quit" || fail "the quit event did not end orbellina"
for _ in $(seq 300); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.2
done
kill -0 "$pid" 2> /dev/null && fail "orbellina still runs 60 s after the quit event"
wait "$pid"
code=$?
[ "$code" -eq 0 ] || fail "orbellina ended with $code"
left=$(find "$out/home" \( -name '*.LOCK_*' -o -name '*.PID_*' \) -print)
[ -z "$left" ] || fail "lock files left: $left"
echo "x11: passed ($(ls "$out/shots" | wc -l) pictures in $out/shots)"
