#!/bin/sh
# Block exchange between daemons in network namespaces (tests/net/harness.sh)
# with hostile peers among them: nodes 1 and 2 are honest; nodes 3 to 6 run
# the hostile program (tests/net/hostile_node.cpp), one mode each (wrong
# bytes, unasked blocks, a want flood, wants taken and never answered), and
# dial both. Node 2 reads a file node 1 added: it gets it byte for byte,
# repo verify finds nothing bad, it stores the file's blocks and nothing
# else, the wrong peer is cut off, its counters show what it dropped, and its
# memory and the flood's wants stay within their bounds. Then five peers that
# want blocks and take none of their bytes hold up no read.
# Usage: hostile_test.sh <zavu tool> <hostile program> [MiB]. Exits 77
# (skipped) where namespaces cannot be made.
set -u
tool=$1
hostile=$2
mib=${3:-16}
dir=$(mktemp -d)
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/../script_expect.sh"
lab_init "$dir" "$tool"
blocks() { lab_zavu "$1" repo stat | sed -n 's/^NumBlocks: //p'; }
# status <i> <field>: a line of /proc/<pid>/status of node i's daemon, in kB.
status() { sed -n "s/^$2:[^0-9]*\([0-9]*\) kB/\1/p" "/proc/$(cat "$dir/n$1.pid")/status"; }
# hostile_start <i> <mode>: the hostile program in node i's namespace,
# dialing nodes 1 and 2 (and again with backoff when they cut it off).
hostile_start() {
  : >"$dir/n$1.out"
  ip netns exec "$LAB_PREFIX-n$1" "$hostile" --listen "/ip4/198.18.0.$1/tcp/4001" --mode "$2" \
    --dial "$(lab_addr 1)" --dial "$(lab_addr 2)" >"$dir/n$1.out" 2>"$dir/n$1.err" &
  echo $! >"$dir/n$1.pid"
  lab_wait 100 grep -q '^hostile ready' "$dir/n$1.out" &&
    sed -n 's/^hostile \([^ ]*\) listening on .*/\1/p' "$dir/n$1.out" >"$dir/n$1.id"
}
# counter <i> <name>: what hostile node i's last line says it did.
counter() { sed -n "s/^hostile: .* $2=\([0-9]*\).*/\1/p" "$dir/n$1.out"; }

for i in 1 2 3 4 5 6; do lab_node "$i" || { echo "FAIL: cannot make node $i" >&2; exit 1; }; done
for i in 1 2; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done
lab_zavu 2 swarm connect "$(lab_addr 1)" >/dev/null || fail "node 2 cannot reach node 1"

head -c $((mib * 1048576)) /dev/urandom >"$dir/file"
before1=$(blocks 1)
cid=$(lab_zavu 1 add -q "$dir/file") || fail "add on node 1"
file_blocks=$(($(blocks 1) - before1))
before2=$(blocks 2)
hwm_before=$(status 2 VmHWM)

modes="wrong unasked flood silent"
i=3
for m in $modes; do
  hostile_start "$i" "$m" || fail "hostile node $i ($m) did not start: $(cat "$dir/n$i.err")"
  i=$((i + 1))
done
lab_wait 100 sh -c "[ \$(ZAVU_PATH='$dir/n2' ip netns exec '$LAB_PREFIX-n2' '$tool' swarm peers | grep -c /zavu/) -eq 5 ]" ||
  fail "node 2 is not connected to node 1 and the four hostile nodes: $(lab_zavu 2 swarm peers)"
# The flood runs a while before the read, so that its wants and node 2's
# memory are watched under it from the start.
sleep 1

# The read, while node 2's memory and the wants it keeps are sampled.
started=$(date +%s%N)
lab_zavu 2 cat "$cid" >"$dir/on2" 2>"$dir/on2.err" &
reader=$!
rss_max=0
wants_max=0
while kill -0 "$reader" 2>/dev/null; do
  rss=$(status 2 VmRSS)
  [ "${rss:-0}" -gt "$rss_max" ] && rss_max=$rss
  w=$(lab_zavu 2 exchange stat | sed -n 's/.* wants=\([0-9]*\) .*/\1/p' | sort -n | tail -n 1)
  [ "${w:-0}" -gt "$wants_max" ] && wants_max=$w
  sleep 0.2
done
wait "$reader" || fail "cat on node 2: $(cat "$dir/on2.err")"
read_ms=$((($(date +%s%N) - started) / 1000000))
cmp -s "$dir/file" "$dir/on2" || fail "node 2 read other bytes than node 1 added"
hwm_after=$(status 2 VmHWM)
lab_zavu 2 exchange stat >"$dir/stat2" 2>&1
for i in 3 4 5 6; do lab_kill "$i"; done

# What node 2 refused: the wrong block (and its peer cut off: its counters
# went with its connection, the log names it), the unasked ones; what it
# stored: the file's blocks, every one sound.
wrong_id=$(lab_id 3)
unasked_id=$(lab_id 4)
grep -q "^dropped: [0-9]* duplicates, [1-9][0-9]* unasked, [1-9][0-9]* wrong; [1-9][0-9]* peers cut off" "$dir/stat2" ||
  fail "node 2's counters do not show unasked and wrong blocks dropped and a peer cut off: $(cat "$dir/stat2")"
grep -q "^$unasked_id .* unasked=[1-9]" "$dir/stat2" ||
  fail "node 2 counts no unasked block of the unasked peer: $(cat "$dir/stat2")"
grep -q "disconnecting $wrong_id: a block that does not match its CID" "$dir/n2.err" ||
  fail "node 2 did not cut off the wrong peer: $(grep exchange: "$dir/n2.err" | head -n 5)"
[ "$(counter 3 lost)" -ge 1 ] 2>/dev/null || fail "the wrong peer never lost its connection: $(cat "$dir/n3.out")"
lab_zavu 2 repo verify >"$dir/verify" 2>&1
expect_result pass $? "$dir/verify" ": 0 bad" "repo verify on node 2"
stored=$(($(blocks 2) - before2))
[ "$stored" -eq "$file_blocks" ] ||
  fail "node 2 stored $stored blocks for a file of $file_blocks: it kept something nobody asked for"

# Each hostile node did what its mode says, and was seen doing it.
[ "$(counter 3 wrong)" -ge 1 ] 2>/dev/null || fail "the wrong peer sent no wrong block: $(cat "$dir/n3.out")"
[ "$(counter 4 unasked)" -ge 1 ] 2>/dev/null || fail "the unasked peer sent nothing: $(cat "$dir/n4.out")"
[ "$(counter 5 lists)" -ge 10 ] 2>/dev/null || fail "the flood sent fewer than 10 want lists: $(cat "$dir/n5.out")"
[ "$(counter 6 taken)" -ge 1 ] 2>/dev/null || fail "the silent peer was asked for no block: $(cat "$dir/n6.out")"

# Bounds: no peer's wants kept past 1024 (the flood sends lists of 1024);
# node 2's memory grew by less than 64 MiB over the read and the flood.
[ "$wants_max" -le 1024 ] || fail "node 2 kept $wants_max wants of one peer (the bound is 1024)"
# AddressSanitizer's quarantine holds freed memory (256 MiB of it): there
# the figure says nothing of the node's own bounds.
if grep -qa AddressSanitizer "$tool"; then
  echo "note: node 2's memory not bounded here: the tool is built with AddressSanitizer"
elif [ "$((hwm_after - hwm_before))" -ge 65536 ]; then
  fail "node 2's VmHWM grew from $hwm_before to $hwm_after kB under the flood (VmRSS at most $rss_max kB)"
fi

for i in 3 4 5 6; do echo "node $i: $(grep '^hostile: modes' "$dir/n$i.out")"; done
echo "node 2: read $mib MiB in $read_ms ms; $(grep '^dropped' "$dir/stat2"); VmHWM $hwm_before -> $hwm_after kB, VmRSS at most $rss_max kB; most wants of one peer $wants_max"

# Five peers (one more than node 1 has workers) want node 1's blocks and
# take none of their bytes: node 2 still reads a file from node 1 at once,
# without node 1 having to cut them off first (after 30 s).
lab_node 7 || fail "cannot make node 7"
head -c $((mib * 1048576)) /dev/urandom >"$dir/file2"
cid2=$(lab_zavu 1 add -q "$dir/file2") || fail "add on node 1"
starts=""
for i in 3 4 5 6 7; do
  hostile_start "$i" stall &
  starts="$starts $!"
done
for p in $starts; do wait "$p" || fail "a stalling node did not start"; done
lab_wait 100 sh -c "[ \$(ZAVU_PATH='$dir/n2' ip netns exec '$LAB_PREFIX-n2' '$tool' swarm peers | grep -c /zavu/) -eq 6 ]" ||
  fail "node 2 is not connected to node 1 and the five stalling nodes: $(lab_zavu 2 swarm peers)"
# Node 2's first read shows them the file's root (it asks them too); they
# want its blocks of node 1 and stop taking bytes once a leaf comes.
lab_zavu 2 cat "$cid2" >/dev/null 2>"$dir/on2.err" || fail "first cat of the second file: $(cat "$dir/on2.err")"
all_stalled() { [ "$(cat "$dir"/n[34567].out | grep -c '^hostile: stalled')" -eq 5 ]; }
lab_wait 100 all_stalled || fail "not all five stalled: $(grep -l '^hostile: stalled' "$dir"/n[34567].out)"
lab_zavu 2 repo gc >/dev/null
started=$(date +%s%N)
lab_zavu 2 cat --timeout 10 "$cid2" >"$dir/on2" 2>"$dir/on2.err" ||
  fail "node 2 could not read from node 1 while five peers stalled it: $(cat "$dir/on2.err")"
read_ms=$((($(date +%s%N) - started) / 1000000))
cmp -s "$dir/file2" "$dir/on2" || fail "node 2 read other bytes of the second file"
cut=$(lab_zavu 1 exchange stat | sed -n 's/.* wrong; \([0-9]*\) peers cut off.*/\1/p')
[ "${cut:-1}" -eq 0 ] || fail "node 1 cut off ${cut:-?} peers before node 2's read ended: it waited for the stalled ones"
for i in 3 4 5 6 7; do lab_kill "$i"; done
echo "node 2: read $mib MiB from node 1 in $read_ms ms while five peers stalled on it"
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
