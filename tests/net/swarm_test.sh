#!/bin/sh
# Daemons in network namespaces (tests/net/harness.sh): two nodes connect by
# address and peer id with `zavu swarm connect` and list each other; a wrong
# peer id is refused; a line of five nodes, each bootstrapping from the one
# before, ends connected as configured; a bootstrap peer killed with SIGKILL
# is dialed again, with backoff, and reached when it returns; the trial node
# of `make run` dials no one.
# Usage: swarm_test.sh <zavu tool> <source tree>. Exits 77 (skipped) where
# namespaces cannot be made.
set -u
tool=$1
src=$2
dir=$(mktemp -d)
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/../script_expect.sh"
lab_init "$dir" "$tool"

# has_peer <i> <j>: node i lists node j among its peers.
has_peer() { lab_zavu "$1" swarm peers | grep -q "/zavu/$(lab_id "$2") "; }
peer_count() { lab_zavu "$1" swarm peers | grep -c . ; }

for i in 1 2 3 4 5; do
  if [ "$i" -eq 1 ]; then lab_node 1; else lab_node "$i" "$(lab_addr $((i - 1)))"; fi ||
    { echo "FAIL: cannot make node $i" >&2; exit 1; }
done

# Two nodes by address and peer id; then a wrong id at the same address.
lab_start 1 || fail "node 1 did not start: $(cat "$dir/n1.out" "$dir/n1.err")"
grep -q "^swarm listening on $(lab_addr 1)\$" "$dir/n1.out" || fail "node 1 says: $(cat "$dir/n1.out")"
lab_repo 6
lab_node 7 && lab_start 7 || fail "node 7 did not start"
lab_zavu 1 id >"$dir/out" 2>&1
expect_result pass $? "$dir/out" "\"$(lab_addr 1)\"" "zavu id shows the listening address"
lab_zavu 7 swarm connect "$(lab_addr 1)" >"$dir/out" 2>&1
expect_result pass $? "$dir/out" "connected to $(lab_id 1) at $(lab_addr 1)" "swarm connect"
lab_wait 50 has_peer 1 7 || fail "node 1 does not list node 7: $(lab_zavu 1 swarm peers)"
lab_zavu 1 swarm peers | grep -q "/zavu/$(lab_id 7) inbound" || fail "node 7 is not inbound on node 1"
wrong=$(lab_id 6)
lab_zavu 7 swarm disconnect "$(lab_id 1)" >/dev/null
lab_zavu 7 swarm connect "/ip4/198.18.0.1/tcp/4001/zavu/$wrong" >"$dir/out" 2>&1
expect_result fail $? "$dir/out" "the peer at /ip4/198.18.0.1/tcp/4001 is $(lab_id 1), not $wrong" \
  "wrong peer id"
lab_kill 7

# The line: 2 bootstraps from 1, 3 from 2, ... 5 from 4. Node 5 takes one
# connection at most (Swarm.ConnMgr.HighWater), node 3 accepts nothing from
# node 7's address (Swarm.AddrFilters).
ZAVU_PATH="$dir/n5" "$tool" config --json Swarm.ConnMgr.LowWater 1
ZAVU_PATH="$dir/n5" "$tool" config --json Swarm.ConnMgr.HighWater 1
ZAVU_PATH="$dir/n3" "$tool" config --json Swarm.AddrFilters '["/ip4/198.18.0.7/ipcidr/32"]'
for i in 2 3 4 5; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done
for i in 2 3 4 5; do
  lab_wait 100 has_peer "$i" $((i - 1)) || fail "node $i is not connected to node $((i - 1))"
  lab_wait 50 has_peer $((i - 1)) "$i" || fail "node $((i - 1)) does not list node $i"
done
sleep 0.5
for i in 1 5; do [ "$(peer_count "$i")" -eq 1 ] || fail "node $i has $(peer_count "$i") peers, not 1"; done
for i in 2 3 4; do [ "$(peer_count "$i")" -eq 2 ] || fail "node $i has $(peer_count "$i") peers, not 2"; done

lab_start 7 || fail "node 7 did not start again"
lab_zavu 7 swarm connect "$(lab_addr 5)" >/dev/null 2>&1
lab_wait 50 sh -c "ZAVU_PATH='$dir/n5' ip netns exec $LAB_PREFIX-n5 '$tool' swarm peers --verbose |
  grep -q ', 1 over the connection limit'" || fail "node 5 let a second peer in: $(lab_zavu 5 swarm peers --verbose)"
lab_zavu 7 swarm connect "$(lab_addr 3)" >/dev/null 2>&1 && fail "node 3 took node 7, which it filters"
lab_zavu 3 swarm peers --verbose | grep -q ', 1 filtered' || fail "node 3 did not count the filtered dial"
[ "$(peer_count 5)" -eq 1 ] || fail "node 5 has $(peer_count 5) peers, not 1"
lab_kill 7

# Hostile clients at node 4's address, from node 7's namespace: 1,000 TCP
# connections dropped before or inside the handshake, random bytes, plain
# text, TLS 1.2. Node 4 stays within its limits and keeps serving.
ip netns exec "$LAB_PREFIX-n7" bash -c '
  for i in $(seq 1000); do
    exec 3<>/dev/tcp/198.18.0.4/4001 || exit 1
    if [ $((i % 2)) -eq 0 ]; then printf "\026\003\001\002\000\001" >&3; fi
    exec 3>&-
  done
  head -c 4096 /dev/urandom >/dev/tcp/198.18.0.4/4001
  printf "GET / HTTP/1.1\r\n\r\n" >/dev/tcp/198.18.0.4/4001' 2>/dev/null ||
  fail "the hostile connections could not be made"
if command -v openssl >/dev/null 2>&1; then
  ip netns exec "$LAB_PREFIX-n7" openssl s_client -connect 198.18.0.4:4001 -tls1_2 \
    </dev/null >"$dir/tls12" 2>&1 && fail "node 4 completed a TLS 1.2 handshake"
fi
lab_wait 100 sh -c "ZAVU_PATH='$dir/n4' ip netns exec $LAB_PREFIX-n4 '$tool' swarm peers --verbose |
  grep -q 'handshakes in progress: 0'" || fail "node 4 keeps handshakes open: $(lab_zavu 4 swarm peers --verbose)"
lab_zavu 4 swarm peers --verbose | grep -q "^connections: 2," ||
  fail "node 4 lost its peers: $(lab_zavu 4 swarm peers --verbose)"
accepted=$(lab_zavu 4 swarm peers --verbose | sed -n 's/^accepted: \([0-9]*\),.*/\1/p')
[ "${accepted:-0}" -ge 1002 ] || fail "node 4 accepted ${accepted:-none} connections, not the 1,002 made"
lab_start 7 || fail "node 7 did not start again"
lab_zavu 7 swarm connect "$(lab_addr 4)" >"$dir/out" 2>&1
expect_result pass $? "$dir/out" "connected to $(lab_id 4)" "node 4 still serves"
lab_kill 7

# Node 2's bootstrap peer, node 1, killed: node 2 dials it again with backoff
# (1 s, then 2 s, ...) and reaches it once it is back on its address.
lab_kill 1 KILL
lab_wait 150 grep -q "next try in 2000 ms" "$dir/n2.err" ||
  fail "node 2 did not back off: $(cat "$dir/n2.err")"
grep -q "bootstrap $(lab_addr 1): .*next try in 1000 ms" "$dir/n2.err" ||
  fail "node 2's first retry was not after 1 s: $(cat "$dir/n2.err")"
lab_start 1 || fail "node 1 did not start again"
lab_wait 100 has_peer 2 1 || fail "node 2 did not reconnect to node 1: $(cat "$dir/n2.err")"

# An Addresses.Swarm address the node does not have: the daemon says which.
ZAVU_PATH="$dir/n6" "$tool" config --json Bootstrap '[]'
ZAVU_PATH="$dir/n6" "$tool" config --json Addresses.Swarm '["/ip4/198.18.0.200/tcp/4001"]'
ZAVU_PATH="$dir/n6" ip netns exec "$LAB_PREFIX-n7" "$tool" daemon >"$dir/out" 2>&1
expect_result fail $? "$dir/out" \
  "cannot listen for peers (Addresses.Swarm): cannot listen on /ip4/198.18.0.200/tcp/4001" \
  "a swarm address the node does not have"

# The trial node of `make run`: no bootstrap peer, peers on loopback only, and
# nothing dialed in its first seconds.
env -u ZAVU_PATH make -s -C "$src" run ZAVU_BUILD= ZAVU="$tool" TRIAL_ROOT="$dir/n9" \
  SAMPLE_DIR="$dir/sample" >"$dir/run.out" 2>&1 || fail "make run failed: $(cat "$dir/run.out")"
[ "$(ZAVU_PATH="$dir/n9" "$tool" config Bootstrap)" = "[]" ] || fail "make run keeps Bootstrap peers"
[ "$(ZAVU_PATH="$dir/n9" "$tool" config Discovery.MDNS.Enabled)" = "false" ] ||
  fail "make run leaves local discovery on"
[ "$(ZAVU_PATH="$dir/n9" "$tool" config Addresses.Swarm)" = '["/ip4/127.0.0.1/tcp/0"]' ] ||
  fail "make run listens for peers beyond loopback: $(ZAVU_PATH="$dir/n9" "$tool" config Addresses.Swarm)"
ip netns add "$LAB_PREFIX-n9" && LAB_NODES="$LAB_NODES 9" && ip -n "$LAB_PREFIX-n9" link set lo up
ZAVU_PATH="$dir/n9" "$tool" config Addresses.Gateway /ip4/127.0.0.1/tcp/0
ZAVU_PATH="$dir/n9" "$tool" config Addresses.API /ip4/127.0.0.1/tcp/0
lab_start 9 || fail "the trial node did not start: $(cat "$dir/n9.err")"
sleep 2
lab_zavu 9 swarm peers --verbose >"$dir/out" 2>&1
expect_result pass $? "$dir/out" "accepted: 0, dialed: 0, established: 0" "the trial node dials nothing"

[ $failures -eq 0 ] && echo "swarm_test: all passed"
[ $failures -eq 0 ]
