#!/bin/sh
# The harness's delayed link (lab_delay in tests/net/harness.sh): 20 ms
# +- 5 ms on node 2's link delays both directions (every ping between nodes
# 1 and 2 takes at least 30 ms, against a few ms before); a peer connection
# (TLS) and the block exchange work across it (1 MiB added on node 1 read
# byte for byte on node 2); lab_undelay gives the plain link back and stops
# what it started (lab_gone tells ended processes from running ones); a
# test that ends, by exit or by SIGKILL, leaves no vde_switch or wirefilter
# running.
# Usage: delay_test.sh <zavu tool>. Exits 77 (skipped) where namespaces
# cannot be made or vde is missing.
set -u
tool=$1
here=$(dirname "$0")
dir=$(mktemp -d)
. "$here/harness.sh"
for p in vde_switch wirefilter ping; do
  command -v "$p" >/dev/null 2>&1 ||
    { echo "SKIP: $p is missing: scripts/install-deps installs it"; rm -rf "$dir"; exit 77; }
done
lab_init "$dir" "$tool"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# rtt <count>: pings from node 1 to node 2; prints "min avg max" in ms.
rtt() {
  ip netns exec "$LAB_PREFIX-n1" ping -q -c "$1" -i 0.1 -W 2 198.18.0.2 |
    sed -n 's|^rtt min/avg/max/mdev = \([0-9.]*\)/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2 \3|p'
}
at_least() { [ "$(echo "$1 >= $2" | bc)" -eq 1 ]; }

for i in 1 2; do lab_node "$i" || { echo "FAIL: cannot make node $i" >&2; exit 1; }; done
lab_static_arp || fail "static ARP entries refused"
plain=$(rtt 3)
[ -n "$plain" ] || fail "no ping between nodes 1 and 2 on the plain link"

lab_delay 2 20 5 || fail "the delayed link did not come up: $(cat "$dir"/delay2/*.log)"
# wirefilter holds its tap a moment before it joins the switch: the link
# carries frames once a first ping crosses it (at most about 10 s).
lab_wait 20 sh -c "ip netns exec '$LAB_PREFIX-n1' ping -q -c 1 -W 0.4 198.18.0.2 >/dev/null" ||
  fail "no ping across the delayed link within 10 s: $(cat "$dir"/delay2/*.log)"
delayed=$(rtt 10)
set -- $delayed
if [ -z "$delayed" ]; then
  fail "no ping across the delayed link: $(cat "$dir"/delay2/*.log)"
elif ! at_least "$1" 30; then
  fail "round trip min/avg/max $delayed ms across 20 +- 5 ms each way: under 30 ms, so a direction is not delayed"
elif at_least "$2" 200; then
  fail "round trip min/avg/max $delayed ms across 20 +- 5 ms each way"
fi
echo "round trip min/avg/max (ms): plain link $plain; 20 +- 5 ms on node 2's link $delayed"

# TLS connection and the exchange across the delay.
for i in 1 2; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done
lab_zavu 2 swarm connect "$(lab_addr 1)" >/dev/null 2>"$dir/connect.err" ||
  fail "node 2 cannot connect to node 1 across the delay: $(cat "$dir/connect.err")"
head -c 1048576 /dev/urandom >"$dir/file"
cid=$(lab_zavu 1 add -q "$dir/file") || fail "add on node 1"
lab_zavu 2 cat "$cid" >"$dir/got" 2>"$dir/got.err" || fail "cat on node 2: $(cat "$dir/got.err")"
cmp -s "$dir/file" "$dir/got" || fail "node 2 read other bytes than node 1 added across the delay"

# Undelayed again: the plain round trip, and nothing of the delay left.
filter=$(cat "$dir/delay2/filter.pid")
switch=$(cat "$dir/delay2/switch.pid")
lab_undelay 2
set -- $(rtt 3) x
[ "$1" != x ] && ! at_least "$1" 15 || fail "round trip after lab_undelay: $*"
lab_gone "-$filter" || fail "wirefilter's session $filter still runs after lab_undelay"
lab_gone "$switch" || fail "vde_switch $switch still runs after lab_undelay"
ip -n "$LAB_PREFIX-hub" link show da2 >/dev/null 2>&1 && fail "the tap da2 is left after lab_undelay"

# lab_gone: a process group with a member running is not gone, one whose
# members all ended is; an ended child not yet reaped (kill -0 reaches it)
# is gone, so that lab_undelay does not wait on init's reaping.
setsid sh -c 'sleep 30 & sleep 30' &
leader=$!
lab_wait 50 test -n "$(ps -o pid= --ppid "$leader")"
lab_gone "-$leader" && fail "lab_gone: the running group $leader counted as gone"
# The parent of this child is a sleep, which reaps nothing.
sh -c 'sleep 0.1 & echo $! >"$1"; exec sleep 10' zombie "$dir/zombie" &
parent=$!
lab_wait 50 test -s "$dir/zombie"
zombie=$(cat "$dir/zombie")
if lab_wait 50 sh -c "sed 's/^.*) //' /proc/$zombie/stat | grep -q '^Z'"; then
  lab_gone "$zombie" || fail "lab_gone: the ended child $zombie, not yet reaped, counted as running"
else
  fail "no unreaped child to try lab_gone on"
fi
lab_gone "$parent" && fail "lab_gone: the running $parent counted as gone"
kill -TERM "-$leader" "$parent"
lab_wait 50 lab_gone "-$leader" || fail "lab_gone: the ended group $leader counted as running"
wait "$leader" "$parent"

# A test that ends leaves no delay behind: one that exits, one killed with
# SIGKILL (its trap never runs; the watcher stops them within seconds).
for how in exit KILL; do
  sh -c '. "$1/harness.sh"; lab_init "$(mktemp -d)" "$2"; lab_node 1 && lab_delay 1 5 || exit 1
    echo "$LAB_PREFIX $LAB_DIR $(cat "$LAB_DIR/delay1/filter.pid") $(cat "$LAB_DIR/delay1/switch.pid")"
    [ "$3" = exit ] && exit 0
    sleep 60' child "$here" "$tool" "$how" >"$dir/child.$how" 2>&1 &
  child=$!
  lab_wait 100 grep -q '^zt' "$dir/child.$how" || fail "$how: the child's delay did not come up: $(cat "$dir/child.$how")"
  read -r prefix cdir cfilter cswitch <"$dir/child.$how"
  [ "$how" = KILL ] && kill -KILL "$child"
  wait "$child" 2>/dev/null
  lab_wait 100 lab_gone "-$cfilter" || fail "$how: wirefilter's session $cfilter outlived its test"
  lab_wait 100 lab_gone "$cswitch" || fail "$how: vde_switch $cswitch outlived its test"
  # What a killed child leaves besides (its namespaces and files) is this
  # test's to remove.
  ip netns del "$prefix-n1" 2>/dev/null
  ip netns del "$prefix-hub" 2>/dev/null
  rm -rf "$cdir"
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
