#!/bin/sh
# The block commands and the exchange's messages between two daemons in
# network namespaces (tests/net/harness.sh): node 2, connected to node 1,
# reads node 1's blocks with block get, and its repo stat and block stat
# tell what came from node 1; it names a block no peer has once in
# each command's failure and in its gateway's 504, after --timeout when
# given; offline, or without its daemon, it reads only its own store.
# Usage: exchange_commands_test.sh <zavu tool>. Exits 77 (skipped) where
# namespaces cannot be made.
set -u
tool=$1
dir=$(mktemp -d)
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/../script_expect.sh"
lab_init "$dir" "$tool"
# Each part says when it starts: a run that outlasts its time shows where.
step() { echo "$(date +%T) $*"; }

for i in 1 2; do lab_node "$i" || { echo "FAIL: cannot make node $i" >&2; exit 1; }; done
ZAVU_PATH="$dir/n2" "$tool" config --json Gateway.UseSubdomains false
ZAVU_PATH="$dir/n2" "$tool" config --json Exchange.FetchTimeout 1
for i in 1 2; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done
lab_zavu 2 swarm connect "$(lab_addr 1)" >/dev/null || fail "node 2 cannot reach node 1"
gw=$(sed -n 's|^gateway listening on ||p' "$dir/n2.out")

step "a block no peer has"
# A block no peer has: each command's failure names it once (after node 2's
# Exchange.FetchTimeout of 1 s).
missing=bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy
once() {
  n=$(grep -o "$missing" "$2" | wc -l)
  [ "$n" -eq 1 ] || fail "$1 names the missing block $n times: $(cat "$2")"
}
for command in cat ls "get -o $dir/got" "pin add" "block get"; do
  # shellcheck disable=SC2086 # the command's words
  lab_zavu 2 $command "$missing" >"$dir/out" 2>&1
  expect_result fail $? "$dir/out" "$missing: not found on any of 1 connected peers" "$command"
  once "$command" "$dir/out"
done
ip netns exec "$LAB_PREFIX-n2" curl -s -m 20 -o "$dir/gw" -w '%{http_code}' "$gw/zavu/$missing" >"$dir/code"
[ "$(cat "$dir/code")" = 504 ] || fail "the gateway answered $(cat "$dir/code"): $(cat "$dir/gw")"
once "the gateway" "$dir/gw"

step "--timeout"
# --timeout outlasts Exchange.FetchTimeout: a fetch cannot fail before it.
now() { date +%s%N; }
for command in "block get --timeout 2" "pin add --timeout 2000ms"; do
  start=$(now)
  # shellcheck disable=SC2086 # the command's words
  lab_zavu 2 $command "$missing" >"$dir/out" 2>&1
  expect_result fail $? "$dir/out" "$missing: not found on any of 1 connected peers" "$command"
  took=$((($(now) - start) / 1000000))
  [ "$took" -ge 2000 ] || fail "$command gave up after $took ms"
done

step "block get from node 1"
# Blocks only node 1 holds: a raw block and a file's root node.
printf 'a block of node 1' >"$dir/raw"
raw=$(lab_zavu 1 block put "$dir/raw")
head -c 600000 /dev/urandom >"$dir/file"
file=$(lab_zavu 1 add -q "$dir/file")
for cid in "$raw" "$file"; do
  lab_zavu 1 block get "$cid" >"$dir/want"
  lab_zavu 2 block get "$cid" >"$dir/got" 2>"$dir/err" || fail "block get $cid on node 2: $(cat "$dir/err")"
  cmp -s "$dir/want" "$dir/got" || fail "node 2's block $cid differs from node 1's"
done
step "the counters"
# The counters of node 2: both blocks, with their bytes, came from node 1;
# then the leaves of the file as cat reads it: all that node 1 holds.
size_of() { lab_zavu "$1" block stat "$2" | sed -n 's/^Size: //p'; }
bytes=$(($(size_of 1 "$raw") + $(size_of 1 "$file")))
# A block is in the store, and read, a moment before the exchange counts it:
# the counters are given 5 s to come to the figures.
from_peers() {
  tries=0
  while lab_zavu 2 repo stat >"$dir/stat" &&
    ! { grep -qx "BlocksFromPeers: $1" "$dir/stat" && grep -qx "BytesFromPeers: $2" "$dir/stat"; } &&
    [ "$tries" -lt 50 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  grep -qx "BlocksFromPeers: $1" "$dir/stat" && grep -qx "BytesFromPeers: $2" "$dir/stat" ||
    fail "node 2's repo stat, expected $1 blocks and $2 bytes from peers: $(cat "$dir/stat")"
  lab_zavu 2 repo stat --json >"$dir/stat"
  grep -qF "\"BlocksFromPeers\":$1,\"BytesFromPeers\":$2}" "$dir/stat" ||
    fail "node 2's repo stat --json: $(cat "$dir/stat")"
}
from_peers 2 "$bytes"
lab_zavu 2 cat "$file" >"$dir/got" && cmp -s "$dir/file" "$dir/got" || fail "cat of $file on node 2"
lab_zavu 1 repo stat >"$dir/stat1"
from_peers "$(sed -n 's/^NumBlocks: //p' "$dir/stat1")" "$(sed -n 's/^BlockBytes: //p' "$dir/stat1")"
lab_zavu 2 block stat "$raw" >"$dir/stat"
grep -qx "FromPeer: $(lab_id 1)" "$dir/stat" || fail "block stat of $raw on node 2: $(cat "$dir/stat")"
lab_zavu 2 block stat --json "$raw" >"$dir/stat"
grep -qF "\"FromPeer\":\"$(lab_id 1)\"" "$dir/stat" || fail "block stat --json: $(cat "$dir/stat")"
# The file's root was fetched by its version 0 CID: its version 1 CID names
# the same block.
file_v1=$("$tool" cid format -v 1 "$file")
lab_zavu 2 block stat "$file_v1" >"$dir/stat"
grep -qx "FromPeer: $(lab_id 1)" "$dir/stat" || fail "block stat of $file_v1 on node 2: $(cat "$dir/stat")"
printf 'a block of node 2' >"$dir/own"
own=$(lab_zavu 2 block put "$dir/own")
lab_zavu 2 block stat "$own" >"$dir/stat"
! grep -q FromPeer "$dir/stat" || fail "node 2's own block is said to come from a peer: $(cat "$dir/stat")"

step "block get and ls fetch what they read"
# block get of a file's root fetches that block alone, and ls of a directory
# the directory and its entries' roots: nothing below them (each file here
# has three leaves under its root).
mkdir "$dir/tree"
for name in 0 1 2 3 4 5 6 7 8 9 10 11 single; do head -c 600000 /dev/urandom >"$dir/tree/$name"; done
single=$(lab_zavu 1 add -q "$dir/tree/single")
rm "$dir/tree/single"
tree=$(lab_zavu 1 add -r -q "$dir/tree" | tail -n 1)
blocks_of() { lab_zavu 2 repo stat | sed -n 's/^NumBlocks: //p'; }
before=$(blocks_of)
lab_zavu 2 block get "$single" >/dev/null || fail "block get $single on node 2"
lab_zavu 2 ls "$tree" >"$dir/out" || fail "ls $tree on node 2: $(cat "$dir/out")"
[ "$(wc -l <"$dir/out")" -eq 12 ] || fail "ls $tree on node 2 listed: $(cat "$dir/out")"
# What was asked a moment before the commands ended has come by now.
sleep 0.5
after=$(blocks_of)
[ "$after" -eq $((before + 14)) ] ||
  fail "block get of a file's root and ls of a directory of 12 files stored $((after - before)) blocks, not 14"

step "kept without node 1"
# Fetched for a read, the blocks are kept: node 1 gone, node 2 still has them.
lab_kill 1
lab_zavu 2 block get "$raw" >"$dir/got" 2>"$dir/err" || fail "node 2 did not keep $raw: $(cat "$dir/err")"
cmp -s "$dir/raw" "$dir/got" || fail "node 2 kept other bytes for $raw"

step "offline"
# Without its daemon, or offline, node 2 reads only its own store.
lab_start 1 || fail "node 1 did not start again: $(cat "$dir/n1.err")"
lab_zavu 2 swarm connect "$(lab_addr 1)" >/dev/null || fail "node 2 cannot reach node 1 again"
printf 'never fetched' >"$dir/other"
other=$(lab_zavu 1 block put "$dir/other")
# Offline, the daemon reads its store alone: nothing is fetched, and other
# commands are refused while it holds the repository.
printf 'a file node 2 lacks' >"$dir/lacked"
lacked=$(lab_zavu 1 add -q "$dir/lacked")
for command in "block get $other" "cat $lacked" "ls $lacked" "get -o $dir/offline $lacked" "pin add $lacked"; do
  # shellcheck disable=SC2086 # the command's words
  lab_zavu 2 --offline $command >"$dir/out" 2>&1
  expect_result fail $? "$dir/out" "is not in the local store" "--offline $command, daemon running"
done
lab_zavu 2 block get "$other" >"$dir/got" 2>"$dir/err" || fail "block get $other after --offline: $(cat "$dir/err")"
lab_zavu 2 --offline block get "$other" >"$dir/got" 2>"$dir/err" ||
  fail "--offline block get of what the store now holds: $(cat "$dir/err")"
cmp -s "$dir/other" "$dir/got" || fail "--offline block get gave other bytes"
lab_zavu 2 --offline pin ls >"$dir/out" 2>&1
expect_result fail $? "$dir/out" "in use by the daemon" "--offline pin ls, daemon running"

printf 'never fetched either' >"$dir/never"
never=$(lab_zavu 1 block put "$dir/never")
lab_kill 2
for offline in "" --offline; do
  # shellcheck disable=SC2086 # the option or nothing
  lab_zavu 2 $offline block get "$never" >"$dir/out" 2>&1
  expect_result fail $? "$dir/out" "block $never is not in the local store" "block get $offline, no daemon"
done

lab_zavu 2 repo stat >"$dir/stat"
grep -qx "BlocksFromPeers: 0" "$dir/stat" || fail "repo stat without the daemon: $(cat "$dir/stat")"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
