#!/bin/sh
# scripts/check-ids on small trees: a named page, control or on/off id written
# as a number in code fails, with the name to use; the same number in a
# comment, a string, an include, another kind of literal, a longer token, a
# tests folder or on a line marked "ids: not an id" passes.
set -u
script="$(cd "$(dirname "$0")/.." && pwd)/check-ids"
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
printf '[names]\np_main = 3300\nctl_doc_kind = 3572\non = 4080\nk_photo = 4160\n' > "$tmp/ids.toml"

# case <name> <expected exit> <what the output must hold> <path> <code>
case_() {
    name=$1 expected=$2 holds=$3 path=$4 code=$5
    root="$tmp/$name"
    mkdir -p "$root/$(dirname "$path")"
    printf '%s\n' "$code" > "$root/$path"
    out=$(python3 "$script" --ids "$tmp/ids.toml" "$root" 2>&1)
    got=$?
    if [ "$got" != "$expected" ] || ! printf '%s\n' "$out" | grep -q -- "$holds"; then
        echo "FAIL $name: exit $got (wanted $expected), output:"; printf '%s\n' "$out"
        failures=$((failures + 1))
    fi
}

case_ page 1 "a.cpp:2: 3300 -> ids::page::kMain" a.cpp "int f(int p) {
    return p == 3300; }"
case_ control 1 "3572 -> ids::control::kDocKind" a.h "SetValue(3572, 1);"
case_ on 1 "4080 -> ids::value::kOn" a.cpp "bool on = v == 4080u;"
case_ separator 1 "3'300 -> ids::page::kMain" a.cpp "int p = 3'300;"
case_ case_label 1 "3300 -> ids::page::kMain" a.cpp "switch (p) { case 3300: break; }"
case_ named 0 "1 files, 0 bare ids" a.cpp "int p = ids::page::kMain;"
case_ other_value 0 "0 bare ids" a.cpp "int k = 4160;"
case_ comment 0 "0 bare ids" a.cpp "// page 3300
/* control 3572,
   4080 */ int x = 1;"
case_ strings 0 "0 bare ids" a.cpp "const char* s = \"3300\"; char c = '3'; auto r = R\"(3572)\";"
case_ include 0 "0 bare ids" a.cpp "#include \"3300.h\""
case_ other_literals 0 "0 bare ids" a.cpp "int h = 0xCE4; double d = 3300.0; float f = 3300.f; int k3300 = a.x3300;"
case_ marked 0 "0 bare ids" a.cpp "int timeout = 3300;  // ids: not an id"
case_ tests_folder 0 "0 files" tests/a_test.cpp "int p = 3300;"
exit $failures
