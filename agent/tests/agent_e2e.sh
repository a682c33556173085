#!/usr/bin/env bash
# The button agent end to end, in a fresh HOME and XDG folders, on a clock 10
# times faster than real time: the simulated network scanner with a scripted
# press, a USB scanner of the scripted devices whose interrupt packet carries a
# press, the agent started and stopped as the login item, and the stand-in
# application (the application itself does not take the events yet).
set -euo pipefail
bin=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/agent_e2e.XXXXXX")
pids=()
cleanup() {
    "$bin/devicectl" agent off > /dev/null 2>&1 || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    # The stand-in runs in a session of its own.
    for p in $(awk -F'\t' '$1 == "start" { print $2 }' "$work/app.log" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "agent_e2e: $*" >&2
    for f in "$work"/agent.log "$work"/app.log "$work"/scanner.log "$work"/out; do [[ -f $f ]] && { echo "--- $f"; cat "$f"; }; done
    exit 1
}
# Bounded waits of at most 20 s real time for the other processes.
waitUntil() {
    for _ in $(seq 200); do eval "$1" && return 0; sleep 0.1; done
    fail "timed out: $2"
}

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state XDG_CACHE_HOME=$work/home/.cache XDG_CONFIG_DIRS=$work/etc
export XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp TZ=UTC
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_DIRS" "$TMPDIR"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export ORBELLINA_CLOCK_SCALE=10 ORBELLINA_AGENT_LOG=$work/agent.log ORBELLINA_APPSTUB_LOG=$work/app.log
export ORBELLINA_APPSTUB_EXIT_AFTER=600

# The network scanner's event: 4 header bytes, then 32 event bytes whose byte 19 is 5.
net_event=01020304$(printf '%02x' $(seq 10 28))05$(printf '%02x' $(seq 30 41))
"$bin/simnetscanner" --ready-file "$work/ports" --log "$work/scanner.log" --watch-pid $$ \
    --press-after-polls 2 --event-hex "$net_event" > /dev/null &
pids+=($!)
waitUntil '[[ -e $work/ports ]]' "the scanner's ports"
read -r _ cmd notify < "$work/ports"
export ORBELLINA_VSXMPU2_PORTS=$cmd,$notify

uuid=5a3b7e10-0210-4c6a-9f00-000000000210
python3 - "$work/sim.plist" "$uuid" <<'PY'
import plistlib, sys
packet = bytes([0, 0, 0, 0, 1] + list(range(5, 19)) + [6] + list(range(20, 32)))
devices = [
    {"bonjour": {"services": [{"name": "Vessa ZA540 lab", "type": "_uscan._tcp.", "port": 80,
                               "txt": {"UUID": "5a3b7e1005404c6a9f00000000000540"},
                               "addresses": ["127.0.0.1", "::1"]}]}},
    {"usb": {"interfaces": [{"idVendor": 65520, "idProduct": 528, "protocol": 255,
                             "deviceId": "MFG:Vessa;MDL:ZA210;UID:" + sys.argv[2].upper() + ";",
                             "endpoints": [{"address": 0x81, "type": "bulk"}, {"address": 0x02, "type": "bulk"},
                                           {"address": 0x83, "type": "interrupt"}],
                             "interrupts": [{"after": 20, "data": packet}]}]}},
]
plistlib.dump({"devices": devices}, open(sys.argv[1], "wb"))
PY
export ORBELLINA_SIMSCANNER=$work/sim.plist ORBELLINA_BONJOUR=sim ORBELLINA_USB=sim

# The application the agent starts: the stand-in.
mkdir -p "$XDG_CONFIG_HOME/Vessa/Orbellina"
python3 - "$XDG_CONFIG_HOME/Vessa/Orbellina/KelvUtilitySetting.plist" "$bin/appstub" <<'PY'
import plistlib, sys
plistlib.dump({"AppInfo": {"Orbelle": {"AppPath": sys.argv[2]}}}, open(sys.argv[1], "wb"))
PY

"$bin/devicectl" agent on --agent "$bin/brisklet" || fail "the login item cannot be enabled"
sock=$XDG_RUNTIME_DIR/orbellina/com.vessa.orbellina.Brisklet.sock
waitUntil '[[ -S $sock ]]' "the agent's socket"
"$bin/devicectl" nw-set "Vessa ZA540 lab" --push > "$work/out" || fail "nw-set of the network scanner failed"
"$bin/devicectl" nw-set "Vessa ZA210 desk" --push --usb 0x14200000 --uuid "$uuid" >> "$work/out" \
    || fail "nw-set of the USB scanner failed"

waitUntil '[[ $(grep -c "^launch\|^delivered" "$work/app.log" 2>/dev/null) -ge 2 ]]' "two button events"
python3 - "$work/app.log" <<'PY' || fail "the button events are not as sent"
import re, sys
lines = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.startswith(("launch", "delivered"))]
assert len(lines) == 2, lines
assert len({l[1] for l in lines}) == 1, "two application processes"
by_name = {l[8]: l for l in lines}
net, usb = by_name["Vessa ZA540 lab"], by_name["Vessa ZA210 desk"]
for l in lines:
    assert len(l) == 10, l
    assert l[2] == "Vessa Orbelle" and l[3] == "Network" and l[6] == "VessaKw_PushScan", l
    assert re.fullmatch(r"\d+\.\d+\.\d+", l[7]), l
    assert re.fullmatch(r"\d{14}", l[9]), l
    assert len(l[5]) == 64, l
assert net[4] == "ZA540 lab" and net[5][38:40] == "05" and net[5][:4] == "0a0b", net
assert usb[4] == "ZA210 desk" and usb[5][38:40] == "06" and usb[5][8:10] == "01", usb
PY

grep -q "^notify 0001" "$work/scanner.log" || fail "no Register"
grep -q "^notify 0002.* stamp-ok$" "$work/scanner.log" || fail "no Polling with the stamp"
"$bin/devicectl" agent off || fail "the login item cannot be disabled"
waitUntil '[[ ! -S $sock ]]' "the agent's end"
waitUntil 'grep -q "^notify 0004.* stamp-ok$" "$work/scanner.log"' "the Cancel"
# This test's agent: the one with this test's runtime folder (other tests
# may run agents of their own meanwhile).
for p in $(pgrep -f "^$bin/brisklet"); do
    if grep -qzxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" "/proc/$p/environ" 2> /dev/null; then
        fail "an agent process is left"
    fi
done
echo "agent_e2e: passed"
