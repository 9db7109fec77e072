#!/bin/sh
# The block commands and the exchange's messages between two daemons in
# network namespaces (tests/net/harness.sh): node 2, connected to node 1,
# names a block no peer has once in each command's failure and in its
# gateway's 504.
# Usage: exchange_commands_test.sh <zavu tool>. Exits 77 (skipped) where
# namespaces cannot be made.
set -u
tool=$1
dir=$(mktemp -d)
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/../script_expect.sh"
lab_init "$dir" "$tool"

for i in 1 2; do lab_node "$i" || { echo "FAIL: cannot make node $i" >&2; exit 1; }; done
ZAVU_PATH="$dir/n2" "$tool" config --json Gateway.UseSubdomains false
ZAVU_PATH="$dir/n2" "$tool" config --json Exchange.FetchTimeout 1
for i in 1 2; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done
lab_zavu 2 swarm connect "$(lab_addr 1)" >/dev/null || fail "node 2 cannot reach node 1"
gw=$(sed -n 's|^gateway listening on ||p' "$dir/n2.out")

# A block no peer has: each command's failure names it once (after node 2's
# Exchange.FetchTimeout of 1 s).
missing=bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy
once() {
  n=$(grep -o "$missing" "$2" | wc -l)
  [ "$n" -eq 1 ] || fail "$1 names the missing block $n times: $(cat "$2")"
}
for command in cat ls "get -o $dir/got" "pin add"; do
  # shellcheck disable=SC2086 # the command's words
  lab_zavu 2 $command "$missing" >"$dir/out" 2>&1
  expect_result fail $? "$dir/out" "$missing: not found on any of 1 connected peers" "$command"
  once "$command" "$dir/out"
done
ip netns exec "$LAB_PREFIX-n2" curl -s -m 20 -o "$dir/gw" -w '%{http_code}' "$gw/zavu/$missing" >"$dir/code"
[ "$(cat "$dir/code")" = 504 ] || fail "the gateway answered $(cat "$dir/code"): $(cat "$dir/gw")"
once "the gateway" "$dir/gw"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
