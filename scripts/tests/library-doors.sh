#!/bin/sh
# scripts/library-doors on a small tree of one-line files: it names each file
# that breaks the map and none that keeps it (one run, as Python starts slowly).
set -u
script="$(cd "$(dirname "$0")/.." && pwd)/library-doors"
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
expected=""

# case <named: 1 yes, 0 no> <file> <line>
case_() {
    mkdir -p "$tmp/$(dirname "$2")"
    printf '%s\n' "$3" > "$tmp/$2"
    expected="$expected $1:$2"
}

case_ 0 platform/udp/src/socket.cpp '#include <sys/socket.h>'
case_ 1 agent/kwnp/kwnp.cpp '#include <sys/socket.h>'
case_ 1 device/src/push_support.cpp '#include <arpa/inet.h>'
case_ 0 agent/tests/kwnp_test.cpp '#include <sys/socket.h>'
case_ 0 testing/kwnpresponder/src/responder.cpp '#include <netinet/in.h>'
case_ 1 app/core/src/facts.cpp '#include <tesseract/capi.h>'
case_ 0 platform/hessom/src/ocr_version.cpp '#include <tesseract/capi.h>'
case_ 1 platform/imaging/src/x.cpp '#include <tesseract/capi.h>'
case_ 1 app/core/src/files.cpp '#include <sys/statvfs.h>'
case_ 1 Common/YsqCMLib/src/com_platform.cpp '#include <dlfcn.h>'
case_ 1 Common/YsqCMLib/src/debug_log.cpp '  #  include <syslog.h>'
case_ 1 app/dialogs/src/dlg_main_lists.cpp '#include <QStandardPaths>'
case_ 1 platform/foundation/src/paths.cpp '#include <QStandardPaths>'
case_ 0 Common/ALM/src/usage_xml.cpp '#include <pugixml.hpp>'
case_ 1 Common/ALM/src/other.cpp '#include <pugixml.hpp>'
case_ 1 device/src/refresh_status.cpp '        std::this_thread::sleep_for(std::chrono::milliseconds(20));'
case_ 1 agent/src/poller.cpp '    ::usleep(1000);'
case_ 1 app/core/src/x.cpp '    const auto t = std::chrono::steady_clock::now();'
case_ 0 platform/dispatch/src/clock.cpp '    std::this_thread::sleep_until(deadline);'
case_ 0 agent/src/tarn_poller.cpp '        sleep(4.0);  // the poller'"'"'s own wait on the process clock'
case_ 0 device/src/x.cpp '    // std::this_thread::sleep_for would not follow the test clock'

out=$(python3 "$script" "$tmp" 2>&1)
got=$?
failures=0
[ "$got" = 1 ] || { echo "FAIL: exit $got, wanted 1"; failures=1; }
for e in $expected; do
    named=${e%%:*} file=${e#*:}
    if printf '%s\n' "$out" | grep -q "^$file:"; then found=1; else found=0; fi
    if [ "$found" != "$named" ]; then
        echo "FAIL $file: named $found, wanted $named"
        failures=$((failures + 1))
    fi
done
[ "$failures" = 0 ] || printf 'output:\n%s\n' "$out"
exit $failures
