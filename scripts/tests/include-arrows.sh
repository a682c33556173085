#!/bin/sh
# scripts/include-arrows on small trees: it passes a tree whose arrows run
# down, and fails one with an arrow up, a pair including each other, or a file
# no layer names.
set -u
script="$(cd "$(dirname "$0")/.." && pwd)/include-arrows"
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0

# case <name> <expected exit> <what the output must hold> <files as path=include,...>
case_() {
    name=$1 expected=$2 holds=$3
    shift 3
    root="$tmp/$name"
    mkdir -p "$root/lib/src"
    printf 'folders: lib/src\nlow: a\nhigh: b c\n' > "$root/lib/LAYERS"
    for spec in "$@"; do
        file=${spec%%=*}
        : > "$root/lib/src/$file"
        for inc in $(echo "${spec#*=}" | tr ',' ' '); do echo "#include \"$inc\"" >> "$root/lib/src/$file"; done
    done
    out=$(cd "$root" && python3 "$script" -q lib/LAYERS 2>&1)
    got=$?
    if [ "$got" != "$expected" ] || ! printf '%s\n' "$out" | grep -q "$holds"; then
        echo "FAIL $name: exit $got (wanted $expected), output:"; printf '%s\n' "$out"
        failures=$((failures + 1))
    fi
}

case_ down 0 "0 upward, 0 circles, 0 unplaced" a.h= a.cpp=a.h b.h=a.h b.cpp=b.h,c.h c.h=a.h
case_ up 1 "upward: a (low) -> b (high)" a.h= a.cpp=a.h,b.h b.h=
case_ pair 1 "circle: b <-> c" a.h= b.cpp=c.h c.cpp=b.h b.h= c.h=
case_ unplaced 1 "no layer names d" a.h= d.h=a.h
exit $failures
