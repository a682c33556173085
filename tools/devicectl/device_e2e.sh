#!/usr/bin/env bash
# The device layer end to end, in a fresh HOME and XDG folders: the simulated
# USB scanners and a network scanner whose Bonjour service points at the
# loopback network scanner, a running stand-in agent, a refresh through
# devicectl on a clock 100 times faster than real time, then the network
# selection handed to the agent.
set -euo pipefail
bin=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/device_e2e.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "device_e2e: $*" >&2
    for f in "$work"/out "$work"/agent.log "$work"/scanner.log "$XDG_CONFIG_HOME"/autostart/*.desktop; do [[ -f $f ]] && { echo "--- $f"; cat "$f"; }; done
    exit 1
}
# Bounded waits for the peers (event waits of at most 10 s).
waitFor() {
    for _ in $(seq 100); do [[ -e $1 ]] && return 0; sleep 0.1; done
    fail "$1 did not appear"
}

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_STATE_HOME=$work/home/.local/state XDG_CACHE_HOME=$work/home/.cache XDG_CONFIG_DIRS=$work/etc
export XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp TZ=UTC
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_DIRS" "$TMPDIR"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"

"$bin/simnetscanner" --ready-file "$work/ports" --log "$work/scanner.log" --watch-pid $$ > /dev/null &
pids+=($!)
waitFor "$work/ports"
read -r _ cmd notify < "$work/ports"
export ORBELLINA_VSXMPU2_PORTS=$cmd,$notify

# The built-in devices and a network scanner with its Bonjour service on loopback.
python3 - "$work/sim.plist" <<'PY'
import plistlib, sys
unit = lambda t, w, h: {"type": t, "width": w, "height": h, "nativeResolution": 600,
                        "resolutions": [75, 150, 300, 600], "bitDepths": [8], "pixelTypes": [1, 2]}
devices = [
    {"name": "Vessa ZA210", "modulePath": "/Library/Image Capture/Devices/Vessa ZuvScanner.app",
     "UUIDString": "5A3B7E10-0210-4C6A-9F00-000000000210", "usbVendorID": 65520, "usbProductID": 528,
     "usbLocationID": 336592896, "units": [unit(0, 8.5, 11.69)]},
    {"name": "Vessa ZA540", "modulePath": "/Library/Image Capture/Devices/Vessa ZuvScannerX.app",
     "UUIDString": "5A3B7E10-0540-4C6A-9F00-000000000540", "usbVendorID": 65520, "usbProductID": 1344,
     "usbLocationID": 336658432, "bonjourServiceName": "Vessa ZA540 [Type2,Foo]", "openUnit": 3,
     "customRendered": 0, "units": [unit(0, 8.5, 11.69), dict(unit(3, 8.5, 14), duplex=True)]},
    {"name": "Tavrin Skell 20", "modulePath": "/Library/Image Capture/Devices/Tavrin Skell.app",
     "usbVendorID": 65521, "usbProductID": 32, "usbLocationID": 336723968, "units": [unit(0, 8.5, 11.69)]},
    {"name": "Vessa ZA900 lab", "modulePath": "/usr/lib/sane/libsane-vessa.so",
     "UUIDString": "5A3B7E10-0900-4C6A-9F00-000000000900", "transportType": "ICTransportTypeTCPIP",
     "customRendered": 0, "units": [unit(0, 8.5, 11.69)],
     "bonjour": {"services": [{"name": "Vessa ZA900 lab", "type": "_uscan._tcp.", "port": 80,
                               "txt": {"ty": "Vessa ZA900", "uuid": "5a3b7e1009004c6a9f00000000000900"},
                               "addresses": ["127.0.0.1", "::1"]}]}},
]
plistlib.dump({"devices": devices}, open(sys.argv[1], "wb"))
PY
export ORBELLINA_SIMSCANNER=$work/sim.plist ORBELLINA_SCANNER_BACKEND=sim ORBELLINA_BONJOUR=sim ORBELLINA_USB=sim

ORBELLINA_AGENTSTUB_LOG=$work/agent.log ORBELLINA_AGENTSTUB_WATCH_PID=$$ "$bin/agentstub" &
pids+=($!)
waitFor "$XDG_RUNTIME_DIR/orbellina/com.vessa.orbellina.Brisklet.sock"

ORBELLINA_AGENTSTUB_LOG=$work/agent.log ORBELLINA_AGENTSTUB_WATCH_PID=$$ \
    "$bin/devicectl" refresh --clock-scale 100 --agent "$bin/agentstub" > "$work/out" || fail "refresh failed"
grep -q '^Vessa ZA210 USB  interface=0  flatbed_width=' "$work/out" || fail "no flatbed scanner"
grep '^Vessa ZA210 USB ' "$work/out" | grep -qv ' cr=' || fail "the flatbed scanner has cr"
grep '^Vessa ZA540 USB  interface=0 ' "$work/out" | grep ' supportsDuplexScanning=true' | grep ' cr=0' \
    | grep -q ' push=124' || fail "the multifunction device lacks its keys"
grep '^Vessa ZA900 lab  interface=2 ' "$work/out" | grep ' cr=0' | grep -q ' push=1$' \
    || fail "the network scanner lacks its keys"
grep -q 'Tavrin' "$work/out" && fail "the foreign scanner is listed"
# The agent was stopped for the refresh and started again (it may still be coming up).
for _ in $(seq 100); do [[ $(grep -c '^start ' "$work/agent.log") == 2 ]] && break; sleep 0.1; done
[[ $(grep -c '^start ' "$work/agent.log") == 2 ]] || fail "the agent was not restarted"
waitFor "$XDG_RUNTIME_DIR/orbellina/com.vessa.orbellina.Brisklet.sock"

ORBELLINA_AGENTSTUB_LOG=$work/agent.log "$bin/devicectl" nw-set "Vessa ZA900 lab" --pull --push > "$work/out" \
    || fail "nw-set failed"
agent_copy=$XDG_DATA_HOME/com.vessa.orbellina.Brisklet/Brisklet.plist
[[ -f $agent_copy ]] || fail "the agent wrote no copy"
python3 - "$agent_copy" "$XDG_CONFIG_HOME/Vessa/Orbellina/KelvNWSelector.plist" <<'PY' || fail "the agent's copy differs"
import plistlib, sys
theirs = plistlib.load(open(sys.argv[1], "rb"))
mine = plistlib.load(open(sys.argv[2], "rb"))
assert theirs == mine, (theirs, mine)
assert any(d["bonjourName"] == "Vessa ZA900 lab" and d["nwPush"] for d in theirs["nwDevices"]), theirs
PY
echo "device_e2e: passed"
