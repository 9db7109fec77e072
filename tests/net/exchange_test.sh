#!/bin/sh
# Block exchange between daemons in network namespaces (tests/net/harness.sh):
# a file added on node 1 is read byte for byte on node 2 (connected to 1) with
# zavu cat and through node 2's gateway; node 3, connected only to node 2,
# reads it from node 2 (the counters show it); a block no peer has fails
# after --timeout (504 on the gateway); pin add fetches all it pins; without its daemon a node reads only its own store.
# Usage: exchange_test.sh <zavu tool> <source tree> [MiB]. Exits 77 (skipped)
# where namespaces cannot be made.
set -u
tool=$1
mib=${3:-64}
dir=$(mktemp -d)
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/../script_expect.sh"
lab_init "$dir" "$tool"

for i in 1 2 3; do lab_node "$i" || { echo "FAIL: cannot make node $i" >&2; exit 1; }; done
ZAVU_PATH="$dir/n2" "$tool" config --json Gateway.UseSubdomains false
ZAVU_PATH="$dir/n2" "$tool" config --json Exchange.FetchTimeout 2
for i in 1 2 3; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done
lab_zavu 2 swarm connect "$(lab_addr 1)" >/dev/null || fail "node 2 cannot reach node 1"
lab_zavu 3 swarm connect "$(lab_addr 2)" >/dev/null || fail "node 3 cannot reach node 2"

head -c $((mib * 1048576)) /dev/urandom >"$dir/file"
cid=$(lab_zavu 1 add -q "$dir/file") || fail "add on node 1"

lab_zavu 2 cat "$cid" >"$dir/on2" 2>"$dir/on2.err" || fail "cat on node 2: $(cat "$dir/on2.err")"
cmp -s "$dir/file" "$dir/on2" || fail "node 2 read other bytes than node 1 added"
lab_zavu 3 cat "$cid" >"$dir/on3" 2>"$dir/on3.err" || fail "cat on node 3: $(cat "$dir/on3.err")"
cmp -s "$dir/file" "$dir/on3" || fail "node 3 read other bytes than node 1 added"

# Node 3 fetched from node 2, all it is connected to; nothing was dropped.
lab_zavu 2 exchange stat >"$dir/stat2" 2>&1
grep -q "^$(lab_id 3) .* sent=[1-9][0-9]*/" "$dir/stat2" ||
  fail "node 2's counters do not show blocks sent to node 3: $(cat "$dir/stat2")"
lab_zavu 3 exchange stat >"$dir/stat3" 2>&1
grep -q "^$(lab_id 2) .* received=[1-9][0-9]*/[0-9]* duplicates=0 unasked=0 wrong=0" "$dir/stat3" ||
  fail "node 3's counters: $(cat "$dir/stat3")"

# A small file through the gateway of a node that does not hold it.
echo "through the gateway" >"$dir/small"
small=$(lab_zavu 1 add -q "$dir/small")
gw=$(sed -n 's|^gateway listening on ||p' "$dir/n2.out")
ip netns exec "$LAB_PREFIX-n2" curl -s -m 20 -o "$dir/gw" -w '%{http_code}' "$gw/zavu/$small" >"$dir/code"
[ "$(cat "$dir/code")" = 200 ] && cmp -s "$dir/small" "$dir/gw" ||
  fail "node 2's gateway answered $(cat "$dir/code"): $(cat "$dir/gw")"

# Eight browsers at once for a file node 2 lacks: each gets it whole, and
# node 1 sends each of its 17 blocks (16 leaves of 256 KiB and the root)
# once.
sent_to_2() { lab_zavu 1 exchange stat | sed -n "s|^$(lab_id 2) .* sent=\([0-9]*\)/.*|\1|p"; }
before=$(sent_to_2)
head -c 4194304 /dev/urandom >"$dir/shared"
shared=$(lab_zavu 1 add -q "$dir/shared")
browsers=""
for b in 1 2 3 4 5 6 7 8; do
  ip netns exec "$LAB_PREFIX-n2" curl -s -m 20 -o "$dir/browser$b" "$gw/zavu/$shared" &
  browsers="$browsers $!"
done
for pid in $browsers; do wait "$pid"; done
for b in 1 2 3 4 5 6 7 8; do
  cmp -s "$dir/shared" "$dir/browser$b" || fail "browser $b got other bytes"
done
[ "$(($(sent_to_2) - before))" -eq 17 ] ||
  fail "node 1 sent $(($(sent_to_2) - before)) blocks for a file of 17 to eight browsers"

# A range of a file node 2 lacks fetches the blocks it needs alone: the
# root, the leaf under the 100 bytes and the first leaf, which tells the
# type; none of the file's 30 other leaves, however long one waits.
from_peers() { lab_zavu 2 repo stat | sed -n 's/^BlocksFromPeers: //p'; }
head -c 8388608 /dev/urandom >"$dir/ranged"
ranged=$(lab_zavu 1 add -q "$dir/ranged")
before=$(from_peers)
ip netns exec "$LAB_PREFIX-n2" curl -s -m 20 -r 5000000-5000099 -o "$dir/range" -w '%{http_code}' \
  "$gw/zavu/$ranged" >"$dir/code"
tail -c +5000001 "$dir/ranged" | head -c 100 >"$dir/range.expected"
[ "$(cat "$dir/code")" = 206 ] && cmp -s "$dir/range.expected" "$dir/range" ||
  fail "a range of node 2's gateway answered $(cat "$dir/code")"
sleep 0.5
[ "$(($(from_peers) - before))" -eq 3 ] ||
  fail "node 2 fetched $(($(from_peers) - before)) blocks for 100 bytes of a file of 33"

# A browser that leaves a whole file's response early ends its fetch. Node 1
# lacks the file's last leaf, which node 2 asks for ahead; once the browser
# has gone, node 2 wants nothing, long before Exchange.FetchTimeout (2 s)
# would end the want.
head -c 16777216 /dev/urandom >"$dir/left"
left=$(lab_zavu 1 add -q "$dir/left")
tail -c 262144 "$dir/left" >"$dir/left.last"
lab_zavu 1 block rm --force "$(lab_zavu 1 add -q -n "$dir/left.last")" >/dev/null ||
  fail "cannot remove the last leaf on node 1"
ip netns exec "$LAB_PREFIX-n2" curl -s -m 20 "$gw/zavu/$left" | head -c 1000 >"$dir/left.head"
cmp -s -n 1000 "$dir/left" "$dir/left.head" || fail "the browser that left got other bytes"
wanted=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
  wanted=$(lab_zavu 2 exchange stat | sed -n 's/^wants outstanding: //p')
  [ "$wanted" = 0 ] && break
  sleep 0.1
done
[ "$wanted" = 0 ] || fail "node 2 still wants $wanted blocks after the browser left"

# A CID nobody holds: both peers of node 2 are asked, and the read fails
# after --timeout, or Exchange.FetchTimeout for the gateway.
missing=bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy
lab_zavu 2 cat --timeout 1 "$missing" >"$dir/out" 2>&1
expect_result fail $? "$dir/out" "$missing: not found on any of 2 connected peers" "missing block"
ip netns exec "$LAB_PREFIX-n2" curl -s -m 20 -o "$dir/gw" -w '%{http_code}' "$gw/zavu/$missing" >"$dir/code"
[ "$(cat "$dir/code")" = 504 ] && grep -q "not found on any of 2 connected peers" "$dir/gw" ||
  fail "the gateway answered $(cat "$dir/code") for a block no peer has: $(cat "$dir/gw")"

# Without the daemon, the store answers alone.
lab_kill 3
lab_zavu 3 cat "$small" >"$dir/out" 2>&1
expect_result fail $? "$dir/out" "not in the local store" "no daemon, no fetch"

# pin add on node 2 fetches the whole file from node 1, then pins it: after
# a collection and without its daemon, node 2 still reads it.
head -c 3000000 /dev/urandom >"$dir/pinned"
pinned=$(lab_zavu 1 add -q "$dir/pinned")
lab_zavu 2 pin add "$pinned" >"$dir/out" 2>&1
expect_result pass $? "$dir/out" "pinned $pinned recursive" "pin add of a file node 2 lacks"
lab_zavu 2 repo gc >/dev/null
lab_kill 2
lab_zavu 2 cat "$pinned" >"$dir/out2" 2>"$dir/out2.err" || fail "node 2 lost the pinned file: $(cat "$dir/out2.err")"
cmp -s "$dir/pinned" "$dir/out2" || fail "node 2's pinned file has other bytes"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
