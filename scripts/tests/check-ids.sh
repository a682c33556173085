#!/bin/sh
# scripts/check-ids on small trees: a named page, control or on/off id written
# as a number in code fails, with the name to use; the same number in a
# comment, a string, an include, another kind of literal, a longer token, a
# tests folder or on a line marked "ids: not an id" passes. The cases of each
# kind share one run of the checker.
set -u
script="$(cd "$(dirname "$0")/.." && pwd)/check-ids"
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
printf '[names]\np_main = 3300\nctl_doc_kind = 3572\non = 4080\nk_photo = 4160\n' > "$tmp/ids.toml"

# case <fail|pass> <name> <path> <code> [<what the output must hold>]
case_() {
    mkdir -p "$tmp/$1/$2/$(dirname "$3")"
    printf '%s\n' "$4" > "$tmp/$1/$2/$3"
    [ $# -lt 5 ] || printf '%s\n' "$1/$2/$3:$5" >> "$tmp/$1.expected"
}
case_ fail page a.cpp "int f(int p) {
    return p == 3300; }" "2: 3300 -> ids::page::kMain"
case_ fail control a.h "SetValue(3572, 1);" "1: 3572 -> ids::control::kDocKind"
case_ fail on a.cpp "bool on = v == 4080u;" "1: 4080 -> ids::value::kOn"
case_ fail separator a.cpp "int p = 3'300;" "1: 3'300 -> ids::page::kMain"
case_ fail case_label a.cpp "switch (p) { case 3300: break; }" "1: 3300 -> ids::page::kMain"
case_ pass named a.cpp "int p = ids::page::kMain;"
case_ pass other_value a.cpp "int k = 4160;"
case_ pass comment a.cpp "// page 3300
/* control 3572,
   4080 */ int x = 1;"
case_ pass strings a.cpp "const char* s = \"3300\"; char c = '3'; auto r = R\"(3572)\";"
case_ pass include a.cpp "#include \"3300.h\""
case_ pass other_literals a.cpp "int h = 0xCE4; double d = 3300.0; float f = 3300.f; int k3300 = a.x3300;"
case_ pass marked a.cpp "int timeout = 3300;  // ids: not an id"
case_ pass tests_folder tests/a_test.cpp "int p = 3300;"

out=$(cd "$tmp" && python3 "$script" --ids ids.toml fail 2>&1)
[ $? = 1 ] || { echo "FAIL: the failing cases passed"; failures=$((failures + 1)); }
while read -r want; do
    printf '%s\n' "$out" | grep -qxF -- "$want" || { echo "FAIL: no line '$want'"; failures=$((failures + 1)); }
done < "$tmp/fail.expected"
printf '%s\n' "$out" | grep -qF "5 files, 5 bare ids" || { echo "FAIL: failing cases counted wrong"; failures=$((failures + 1)); }

out=$(cd "$tmp" && python3 "$script" --ids ids.toml pass 2>&1)
if [ $? != 0 ] || ! printf '%s\n' "$out" | grep -qF "7 files, 0 bare ids"; then
    echo "FAIL: the passing cases (tests folder left out: 7 files):"; failures=$((failures + 1))
fi
[ "$failures" = 0 ] || printf '%s\n' "$out"
exit $failures
