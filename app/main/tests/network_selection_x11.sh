#!/bin/bash
# The network push-scan choice from the main window's refresh button, in the
# real program under a real X server (Xvfb): orbellina on the simulated USB
# scanner and a simulated network scanner (its Bonjour service and the
# loopback network scanner's ports), in a fresh HOME and XDG folders, with the
# stand-in agent as the agent's program. The scanners are registered first
# (devicectl refresh) and the network scanner is saved as chosen for push
# scanning, with push scanning on; no agent runs and no autostart entry exists.
# xdotool clicks the refresh button where the UI probe puts it: once the
# refresh's progress window has closed, the agent's autostart entry is on, the
# agent runs and has been handed the selection (the stand-in records it, and
# its copy holds the network scanner chosen for push). Then push scanning is
# switched off in the saved choice and the button clicked again: the entry is
# off and the agent has gone. Last, a registration by launch option (-r=)
# chooses the network scanner for pull and push with push scanning on, and
# the program, ending with the start, switches the agent on and hands it the
# choice first. Every wait is bounded at 60 s. 77 when Xvfb or xdotool is
# missing.
#
#   network_selection_x11.sh BIN-FOLDER OUTPUT-FOLDER
set -u
if [ "${1:-}" != "--inner" ]; then
    for tool in xvfb-run xdotool python3; do
        command -v "$tool" > /dev/null || { echo "x11: $tool is not installed (scripts/install-deps)"; exit 77; }
    done
    out=$2
    rm -rf "$out"
    mkdir -p "$out/home" "$out/shots" "$out/run" "$out/tmp"
    chmod 700 "$out/run"
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --inner "$@"
fi
shift
bin=$(cd "$1" && pwd) out=$2
export HOME=$out/home XDG_CONFIG_HOME=$out/home/.config XDG_DATA_HOME=$out/home/.local/share
export XDG_CACHE_HOME=$out/home/.cache XDG_STATE_HOME=$out/home/.local/state XDG_RUNTIME_DIR=$out/run
export XDG_CONFIG_DIRS=$out/etc TMPDIR=$out/tmp
pids=()
pid=
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
    wait 2> /dev/null
}
trap cleanup EXIT
fail() {
    echo "x11: $*"
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2> /dev/null
        for _ in $(seq 25); do
            kill -0 "$pid" 2> /dev/null || break
            sleep 0.2
        done
        kill -KILL "$pid" 2> /dev/null
    fi
    for f in "$out/agent.log" "$entry" "$selection"; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; }; done
    echo "--- probe"; cut -c1-300 "$out/probe.jsonl" 2> /dev/null
    echo "--- orbellina"; tail -20 "$out/orbellina.log" 2> /dev/null
    exit 1
}
entry=$XDG_CONFIG_HOME/autostart/com.vessa.orbellina.Brisklet.desktop
selection=$XDG_CONFIG_HOME/Vessa/Orbellina/KelvNWSelector.plist
socket=$XDG_RUNTIME_DIR/orbellina/com.vessa.orbellina.Brisklet.sock

# The loopback network scanner answers the push check and the notify commands.
"$bin/simnetscanner" --ready-file "$out/ports" --log "$out/scanner.log" --watch-pid $$ > /dev/null &
pids+=($!)
for _ in $(seq 300); do [ -s "$out/ports" ] && break; sleep 0.2; done
[ -s "$out/ports" ] || fail "the network scanner did not start"
read -r _ cmd notify < "$out/ports"
export ORBELLINA_VSXMPU2_PORTS=$cmd,$notify

# A USB scanner of the maker and a network scanner whose Bonjour service
# points at loopback; every device answers within hundredths of a second.
python3 - "$out/sim.plist" << 'PY' || fail "the scanners could not be written"
import plistlib, sys
quick = {"appear": 0.02, "open": 0.02, "ready": 0.02, "warmUp": 0.05, "close": 0.01, "select": 0.01,
         "message": 0.01, "pageOverhead": 0.02}
unit = lambda t, w, h: {"type": t, "width": w, "height": h, "nativeResolution": 600,
                        "resolutions": [75, 150, 300, 600], "bitDepths": [8], "pixelTypes": [1, 2]}
devices = [
    {"name": "Vessa ZA540", "modulePath": "/Library/Image Capture/Devices/Vessa ZuvScannerX.app",
     "UUIDString": "5A3B7E10-0540-4C6A-9F00-000000000540", "usbVendorID": 65520, "usbProductID": 1344,
     "usbLocationID": 336658432, "bonjourServiceName": "Vessa ZA540 [Type2,Foo]", "openUnit": 3,
     "customRendered": 0, "timing": quick, "units": [unit(0, 8.5, 11.69), dict(unit(3, 8.5, 14), duplex=True)]},
    {"name": "Vessa ZA900 lab", "modulePath": "/usr/lib/sane/libsane-vessa.so",
     "UUIDString": "5A3B7E10-0900-4C6A-9F00-000000000900", "transportType": "ICTransportTypeTCPIP",
     "customRendered": 0, "timing": quick, "units": [unit(0, 8.5, 11.69)],
     "bonjour": {"services": [{"name": "Vessa ZA900 lab", "type": "_uscan._tcp.", "port": 80,
                               "txt": {"ty": "Vessa ZA900", "uuid": "5a3b7e1009004c6a9f00000000000900"},
                               "addresses": ["127.0.0.1", "::1"]}]}},
]
plistlib.dump({"devices": devices}, open(sys.argv[1], "wb"))
PY
export ORBELLINA_SIMSCANNER=$out/sim.plist ORBELLINA_SCANNER_BACKEND=sim ORBELLINA_BONJOUR=sim ORBELLINA_USB=sim
# The stand-in agent is the agent's program; it ends with this script.
export ORBELLINA_AGENT_PROGRAM=$bin/agentstub ORBELLINA_AGENTSTUB_LOG=$out/agent.log ORBELLINA_AGENTSTUB_WATCH_PID=$$

timeout 60 "$bin/devicectl" refresh --clock-scale 100 > "$out/devices.txt" 2>&1 || fail "devicectl could not register the scanners"
grep '^Vessa ZA900 lab ' "$out/devices.txt" | grep ' cr=0' | grep -q ' push=' || fail "the network scanner cannot push: $(cat "$out/devices.txt")"
# The user's choice: the network scanner for push scanning, push scanning on.
# $1: whether push scanning is on.
choose() {
    python3 - "$selection" "$1" << 'PY'
import os, plistlib, sys
device = {"modelName": "Vessa ZA900 lab", "bonjourName": "Vessa ZA900 lab", "nwConnect": True, "nwPull": False,
          "nwPush": True, "interface": 2, "uuid": "5A3B7E10-0900-4C6A-9F00-000000000900", "usbLocationID": 0}
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
with open(sys.argv[1], "wb") as f:
    plistlib.dump({"nwAllPush": sys.argv[2] == "on", "nwDevices": [device]}, f)
PY
}
choose on || fail "the choice could not be saved"
[ -e "$entry" ] && fail "an autostart entry exists before the run"
[ -e "$socket" ] && fail "an agent runs before the run"

export ORBELLINA_UI_PROBE=$out/probe.jsonl ORBELLINA_UI_PROBE_SHOTS=$out/shots QT_QPA_PLATFORM=xcb
"$bin/orbellina" > "$out/orbellina.log" 2>&1 &
pid=$!
pids+=($pid)
count() {
    local n
    n=$(grep -c "\"dialog\":$1,\"event\":\"$2\"" "$out/probe.jsonl" 2> /dev/null)
    echo "${n:-0}"
}
waitFor() {
    for _ in $(seq 300); do
        [ "$(count "$1" "$2")" -ge "$3" ] && return 0
        kill -0 "$pid" 2> /dev/null || fail "orbellina ended while waiting for $1 $2"
        sleep 0.2
    done
    fail "no $1 $2 within 60 s"
}
# Waits (at most 60 s) until the shell condition $1 holds; $2 says what for.
waitUntil() {
    for _ in $(seq 300); do
        eval "$1" && return 0
        sleep 0.2
    done
    fail "$2 within 60 s"
}
click() {
    local at
    at=$(python3 - "$out/probe.jsonl" "$1" "$2" << 'PY'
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
# Clicks the refresh button and waits until its progress window has closed
# and the window takes clicks again.
refresh() {
    local shown
    shown=$(count 8114 shown)
    click 3300 3767
    waitFor 8114 shown $((shown + 1))
    waitFor 8114 closed $((shown + 1))
}
enabled() { [ -f "$entry" ] && grep -q '^Hidden=false$' "$entry"; }
disabled() { [ -f "$entry" ] && grep -q '^Hidden=true$' "$entry"; }

# The scanners are known: the start does not refresh, and leaves the agent alone.
waitFor 3300 shown 1
[ -e "$entry" ] && fail "the start wrote an autostart entry"

refresh
waitUntil "enabled" "the autostart entry is not on"
waitUntil "grep -q '^oapp [1-9]' '$out/agent.log' 2> /dev/null" "the agent was not handed the selection"
python3 - "$XDG_DATA_HOME/com.vessa.orbellina.Brisklet/Brisklet.plist" << 'PY' || fail "the agent's copy lacks the choice"
import plistlib, sys
s = plistlib.load(open(sys.argv[1], "rb"))
assert s["nwAllPush"], s
assert [d["bonjourName"] for d in s["nwDevices"] if d["nwPush"]] == ["Vessa ZA900 lab"], s
PY
[ -S "$socket" ] || fail "the agent does not run"

choose off || fail "the choice could not be saved"
refresh
waitUntil "disabled" "the autostart entry is not off"
waitUntil "[ ! -e '$socket' ]" "the agent did not go"

kill -TERM "$pid"
for _ in $(seq 300); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.2
done
kill -0 "$pid" 2> /dev/null && fail "orbellina still runs 60 s after SIGTERM"

# A registration by launch option (another application's request) refreshes,
# registers the network scanner and chooses it for pull and push scanning with
# push scanning on; the start then ends and the program with it, the agent
# switched on and handed the choice first.
handed=$(grep -c '^oapp ' "$out/agent.log")
"$bin/orbellina" "-r=Vessa ZA900 lab" > "$out/register.log" 2>&1 &
pid=$!
pids+=($pid)
waitUntil "! kill -0 $pid 2> /dev/null" "the registration's start did not end the program"
pid=
enabled || fail "the registration did not switch the agent on"
[ "$(grep -c '^oapp ' "$out/agent.log")" -gt "$handed" ] || fail "the registration's choice did not reach the agent"
python3 - "$selection" << 'PY' || fail "the registration's choice was not saved"
import plistlib, sys
s = plistlib.load(open(sys.argv[1], "rb"))
assert s["nwAllPush"], s
d = [d for d in s["nwDevices"] if d["bonjourName"] == "Vessa ZA900 lab"]
assert d and d[0]["nwPull"] and d[0]["nwPush"], s
PY
echo "x11: passed ($(ls "$out/shots" | wc -l) pictures in $out/shots)"
