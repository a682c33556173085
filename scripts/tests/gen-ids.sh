#!/bin/sh
# scripts/gen-ids: each prefix goes to its namespace with the name in camel
# case and its comment; names that would clash are refused and nothing is
# written; an unchanged header is left untouched.
set -u
script="$(cd "$(dirname "$0")/.." && pwd)/gen-ids"
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

cat > "$tmp/ids.toml" <<'TOML'
[slots]
doc_kind = 46   # 3572
[names]
p_main = 3300
ctl_doc_kind = 3572   # the document kind
on = 4080
c_black_white = 4222
paper_2l = 4241
TOML
python3 "$script" "$tmp/ids.toml" "$tmp/out/orb_ids.h" || fail "generation"
for want in "namespace slot {" "kDocKind = 46;  // 3572" "namespace page {" "kMain = 3300;" \
            "namespace control {" "kDocKind = 3572;  // the document kind" "namespace value {" "kOn = 4080;" \
            "namespace colour {" "kBlackWhite = 4222;" "namespace paper {" "k2l = 4241;"; do
    grep -qF "$want" "$tmp/out/orb_ids.h" || fail "header lacks: $want"
done
touch -d '2000-01-01' "$tmp/out/orb_ids.h"
python3 "$script" "$tmp/ids.toml" "$tmp/out/orb_ids.h"
[ "$(date -r "$tmp/out/orb_ids.h" +%Y)" = 2000 ] || fail "an unchanged header was written again"

# case <name> <message> <names>
refused() {
    printf '[names]\n%s\n' "$3" > "$tmp/$1.toml"
    out=$(python3 "$script" "$tmp/$1.toml" "$tmp/$1.h" 2>&1) && fail "$1 was accepted"
    printf '%s\n' "$out" | grep -qF "$2" || fail "$1: message '$out'"
    [ ! -e "$tmp/$1.h" ] || fail "$1: a header was written"
}
refused same_constant "p_a__b and p_a_b both give ids::page::kAB" "$(printf 'p_a_b = 1\np_a__b = 2')"
refused one_page_two_names "p_two and p_one both stand for 3300" "$(printf 'p_one = 3300\np_two = 3300')"
refused page_and_control "ctl_one and p_one both stand for 3300" "$(printf 'p_one = 3300\nctl_one = 3300')"
exit $failures
