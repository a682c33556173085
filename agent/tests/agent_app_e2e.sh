#!/usr/bin/env bash
# The button agent with the real application, in a fresh HOME and XDG folders
# on the simulated scanners (small pages, quick answers). The ZA540 is chosen
# for push scanning; its button events arrive as event files.
#  1. No application runs: the agent starts orbellina with the event (here
#     unattended, through a script the settings name as the application); the
#     push page's scan is saved as one PDF of the feeder's three sheets.
#  2. orbellina runs with its main window (offscreen): the next event is
#     handed over to it, no second program starts, and the running program
#     scans and saves the PDF; the quit event then ends it with 0.
# Every wait is bounded (90 s for a scan, 20 s for the rest).
#
#   agent_app_e2e.sh BIN-FOLDER SOURCE-FOLDER
set -euo pipefail
bin=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/agent_app_e2e.XXXXXX")
app=
cleanup() {
    "$bin/devicectl" agent off > /dev/null 2>&1 || true
    [[ -n $app ]] && kill "$app" 2> /dev/null
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "agent_app_e2e: $*" >&2
    for f in "$work"/agent.log "$work"/agent.stderr "$work"/app.out "$work"/app.err "$work"/running.log "$work"/handoff.jsonl; do
        [[ -f $f ]] && { echo "--- $f"; tail -40 "$f"; }
    done
    exit 1
}
# waitUntil CONDITION WHAT [SECONDS]
waitUntil() {
    for _ in $(seq $((${3:-20} * 10))); do eval "$1" && return 0; sleep 0.1; done
    fail "timed out: $2"
}
pdfPages() { pdfinfo "$1" 2> /dev/null | awk '/^Pages:/ { print $2 }'; }

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state XDG_CACHE_HOME=$work/home/.cache XDG_CONFIG_DIRS=$work/etc
export XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp TZ=UTC
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_DIRS" "$TMPDIR"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
unset ORBELLINA_CLOCK_SCALE DISPLAY WAYLAND_DISPLAY
export ORBELLINA_AGENT_LOG=$work/agent.log ORBELLINA_SCANNER_BACKEND=sim ORBELLINA_USB=sim ORBELLINA_BONJOUR=sim
export ORBELLINA_WORKSPACE=record:$work/handoff.jsonl QT_QPA_PLATFORM=offscreen
python3 - "$source/resources/simscanner/feeder-three-sheets.plist" "$work/scanners.plist" <<'PY'
import plistlib, sys
scanners = plistlib.load(open(sys.argv[1], "rb"))
quick = {"appear": 0.02, "open": 0.02, "ready": 0.02, "warmUp": 0.05, "close": 0.01, "select": 0.01,
         "message": 0.01, "pageOverhead": 0.02}
for device in scanners["devices"]:
    device["timing"] = dict(quick)
    for unit in device.get("units", []):
        unit["width"], unit["height"] = 1.5, 2.0
plistlib.dump(scanners, open(sys.argv[2], "wb"))
PY
export ORBELLINA_SIMSCANNER=$work/scanners.plist

# A first scan registers the scanners, as a user's earlier run did.
ORBELLINA_WORKSPACE=record:$work/first-handoff.jsonl "$bin/orbellina" --unattended -o=auto -x=jpg > "$work/first.out" 2>&1 || { cat "$work/first.out"; fail "the first scan failed"; }
rm -rf "$HOME/Pictures"

# The application the agent starts: orbellina, unattended.
cat > "$work/orbellina-unattended" <<SH
#!/bin/sh
"$bin/orbellina" --unattended "\$@" > "$work/app.out" 2> "$work/app.err"
echo \$? > "$work/app.code"
SH
chmod +x "$work/orbellina-unattended"
python3 - "$XDG_CONFIG_HOME/Vessa/Orbellina/KelvUtilitySetting.plist" "$work/orbellina-unattended" <<'PY'
import os, plistlib, sys
settings = plistlib.load(open(sys.argv[1], "rb")) if os.path.exists(sys.argv[1]) else {}
settings.setdefault("AppInfo", {}).setdefault("Orbelle", {})["AppPath"] = sys.argv[2]
plistlib.dump(settings, open(sys.argv[1], "wb"))
PY

events=$XDG_DATA_HOME/com.vessa.orbellina.Brisklet/PushEventData
mkdir -m 0700 -p "$events"
"$bin/devicectl" agent on --agent "$bin/brisklet" > /dev/null 2>> "$work/agent.stderr" || fail "the login item cannot be enabled"
waitUntil '[[ -S $XDG_RUNTIME_DIR/orbellina/com.vessa.orbellina.Brisklet.sock ]]' "the agent's socket"
"$bin/devicectl" nw-set "Vessa ZA540 USB" --push --usb 0x14100000 --uuid 5A3B7E10-0540-4C6A-9F00-000000000540 \
    > /dev/null || fail "nw-set failed"
waitUntil 'grep -q "event-file poller Vessa ZA540 USB started" "$work/agent.log"' "the event-file poller"

# press: the scanner's event file, byte 19 = 2 (the automatic push page,
# one PDF), written whole under another name first.
press() {
    python3 -c 'import sys; e = bytearray(32); e[19] = 2; open(sys.argv[1], "wb").write(e)' "$events/press.tmp"
    mv "$events/press.tmp" "$events/Vessa ZA540 USB.bin"
}
# saved N: the Nth hand-off's file, a PDF of the three sheets in Pictures.
saved() {
    waitUntil "[[ \$(wc -l < '$work/handoff.jsonl' 2> /dev/null || echo 0) -ge $1 ]]" "hand-off $1" 90
    local file
    file=$(python3 -c 'import json, sys; print(json.loads(open(sys.argv[1]).readlines()[int(sys.argv[2]) - 1])["paths"][0])' \
        "$work/handoff.jsonl" "$1")
    [[ $(dirname "$file") == "$HOME/Pictures" && $file == *.pdf ]] || fail "hand-off $1 names $file"
    [[ $(pdfPages "$file") == 3 ]] || fail "$file is not the three sheets (pages: $(pdfPages "$file"))"
    echo "$file"
}

# 1. Nothing runs: the agent starts the application with the event.
press
waitUntil '[[ -s $work/app.code ]]' "the started application's end" 90
[[ $(cat "$work/app.code") == 0 ]] || fail "the started application ended with $(cat "$work/app.code")"
grep -q "launch spawned $work/orbellina-unattended" "$work/agent.log" || fail "the agent did not start the application"
[[ ! -e $events/Vessa\ ZA540\ USB.bin ]] || fail "the event file is left"
first=$(saved 1)
grep -qxF "saved $first" "$work/app.out" || fail "the started application did not save $first"

# 2. orbellina runs: the event is handed over to it.
export ORBELLINA_UI_PROBE=$work/probe.jsonl
"$bin/orbellina" > "$work/running.log" 2>&1 &
app=$!
mainWindowShown() {
    python3 - "$work/probe.jsonl" <<'PY' 2> /dev/null
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
sys.exit(0 if any(o.get("dialog") == 3300 and o.get("event") == "shown" for o in lines) else 1)
PY
}
waitUntil mainWindowShown "the main window"
rm "$work/app.code"
press
waitUntil 'grep -q "launch delivered to the running application" "$work/agent.log"' "the hand-over"
second=$(saved 2)
[[ $second != "$first" ]] || fail "the running program's scan replaced the first one's file"
[[ ! -e $work/app.code ]] || fail "a second application was started"
kill -0 "$app" 2> /dev/null || fail "orbellina ended after the scan"
"$bin/x11-quit" || fail "the quit event did not end orbellina"
wait "$app" && code=0 || code=$?
app=
[[ $code == 0 ]] || fail "orbellina ended with $code"
echo "agent_app_e2e: passed"
