#!/bin/sh
# Block exchange from many providers between daemons in network namespaces
# (tests/net/harness.sh): a 256 MiB file held by nodes 1 to 4 is read on
# node 5, connected to all four, byte for byte; each provider sends a share
# (node 5's counters); one provider killed halfway through a second read
# does not stop it: the others send what it would have.
# Usage: exchange_providers_test.sh <zavu tool> <source tree> [MiB]. Exits 77
# (skipped) where namespaces cannot be made.
set -u
tool=$1
mib=${3:-256}
dir=$(mktemp -d)
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/../script_expect.sh"
lab_init "$dir" "$tool"

for i in 1 2 3 4 5; do lab_node "$i" || { echo "FAIL: cannot make node $i" >&2; exit 1; }; done
for i in 1 2 3 4 5; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done
for i in 1 2 3 4; do
  lab_zavu 5 swarm connect "$(lab_addr "$i")" >/dev/null || fail "node 5 cannot reach node $i"
done

head -c $((mib * 1048576)) /dev/urandom >"$dir/file"
for i in 1 2 3 4; do cid=$(lab_zavu "$i" add -q "$dir/file") || fail "add on node $i"; done
lab_zavu 5 cat "$cid" >"$dir/on5" 2>"$dir/on5.err" || fail "cat on node 5: $(cat "$dir/on5.err")"
cmp -s "$dir/file" "$dir/on5" || fail "node 5 read other bytes than were added"
lab_zavu 5 exchange stat >"$dir/stat" 2>&1
for i in 1 2 3 4; do
  grep -q "^$(lab_id "$i") .* received=[1-9][0-9]*/" "$dir/stat" ||
    fail "node $i sent no share: $(cat "$dir/stat")"
done

# Again, node 1 killed once node 5 has a quarter of the blocks. What reads
# the cat's output takes a little more than a quarter, then waits until
# node 1 is gone (the file killed), so that neither a read too fast for the
# polls below nor a poll slowed by a loaded machine can let the read end
# before the kill.
lab_zavu 5 repo gc >/dev/null || fail "gc on node 5"
received() { lab_zavu 5 exchange stat | sed -n 's/^received: \([0-9]*\) blocks.*/\1/p'; }
before=$(received)
mkfifo "$dir/again.pipe"
lab_zavu 5 cat "$cid" >"$dir/again.pipe" 2>"$dir/again.err" &
reader=$!
{
  dd bs=1048576 count=$((mib / 4 + 8)) iflag=fullblock status=none
  lab_wait 600 test -e "$dir/killed"
  cat
} <"$dir/again.pipe" >"$dir/again" &
taker=$!
tries=400
while [ "$tries" -gt 0 ] && [ "$(received)" -le $((before + mib)) ]; do
  sleep 0.02
  tries=$((tries - 1))
done
[ "$tries" -gt 0 ] || fail "node 5 did not get going: $(lab_zavu 5 exchange stat)"
at=$(received)
lab_kill 1 KILL
: >"$dir/killed"
wait "$reader" || fail "the read stopped with its provider: $(cat "$dir/again.err")"
wait "$taker"
cmp -s "$dir/file" "$dir/again" || fail "node 5 read other bytes after a provider was killed"
echo "node 1 killed after $((at - before)) blocks of the read; it took $(($(received) - before))"
[ "$(received)" -gt "$at" ] || fail "nothing came after node 1 was killed"
lab_zavu 5 exchange stat | grep -q "wrong=0" || fail "blocks were refused"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
