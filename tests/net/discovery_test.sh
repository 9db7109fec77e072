#!/bin/sh
# Local discovery between daemons in network namespaces (tests/net/harness.sh):
# three nodes with empty Bootstrap lists and discovery on find and connect
# to each other (zavu swarm peers); avahi-browse, a standard client, in a
# fifth namespace on the bridge lists each of them with its address and
# port; a fourth node with discovery off is neither listed nor dialed; a
# flood of hostile packets (made-up peers, wrong ids, oversized and looping
# packets) leaves every daemon running and connected, with at most 64 dials
# an interval.
# Usage: discovery_test.sh <zavu tool>. Exits 77 (skipped) where namespaces
# or the avahi programs are missing.
set -u
tool=$1
dir=$(mktemp -d)
here=$(dirname "$0")
. "$here/harness.sh"
. "$here/avahi.sh"
lab_init "$dir" "$tool"
avahi_check
trap 'avahi_stop; lab_cleanup' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
has_peer() { lab_zavu "$1" swarm peers | grep -q "/zavu/$(lab_id "$2") "; }
interval=2

for i in 1 2 3 4; do
  LAB_DISCOVERY=true
  [ "$i" -eq 4 ] && LAB_DISCOVERY=false
  lab_node "$i" || { echo "FAIL: cannot make node $i" >&2; exit 1; }
  ZAVU_PATH="$dir/n$i" "$tool" config --json Discovery.MDNS.Interval "$interval"
done
LAB_DISCOVERY=false
lab_node 5 || exit 1 # the browser's namespace; no daemon runs there
avahi_start "$LAB_PREFIX-n5" || { echo "FAIL: avahi did not start" >&2; exit 1; }
for i in 1 2 3 4; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done

for i in 1 2 3; do
  grep -q "^discovery: mDNS on eth0 (198.18.0.$i)\$" "$dir/n$i.err" ||
    fail "node $i does not say where it discovers: $(cat "$dir/n$i.err")"
  for j in 1 2 3; do
    [ "$i" -eq "$j" ] && continue
    lab_wait 150 has_peer "$i" "$j" || fail "node $i did not find node $j: $(lab_zavu "$i" swarm peers)"
  done
done
for i in 1 2 3; do has_peer "$i" 4 && fail "node $i dialed node 4, whose discovery is off"; done
[ -z "$(lab_zavu 4 swarm peers)" ] || fail "node 4 has peers: $(lab_zavu 4 swarm peers)"
grep -q "discovery" "$dir/n4.err" && fail "node 4 speaks mDNS: $(cat "$dir/n4.err")"

# avahi-browse lists each node: instance = peer id, its address and port, its
# TXT record with the node's swarm address.
avahi_browse "$LAB_PREFIX-n5" _zavu._udp >"$dir/browse" 2>"$dir/browse.err"
for i in 1 2 3; do
  id=$(lab_id "$i")
  grep -q "^=;eth0;IPv4;$id;_zavu._udp;local;$id.local;198.18.0.$i;4001;\"addr=$(lab_addr "$i")\"\$" "$dir/browse" ||
    fail "avahi-browse does not list node $i: $(cat "$dir/browse" "$dir/browse.err")"
done
grep -q "$(lab_id 4)" "$dir/browse" && fail "avahi-browse lists node 4, whose discovery is off"

# The flood: 2,000 packets from the browser's namespace in about a second.
start=$(date +%s)
sent=$(ip netns exec "$LAB_PREFIX-n5" python3 "$here/mdns_flood.py" 198.18.0.5 2000 198.18.0.1 198.18.0.2 198.18.0.3)
[ "$sent" = 2000 ] || fail "the flood sent $sent packets"
sleep $((interval * 2))
elapsed=$(($(date +%s) - start))
for i in 1 2 3; do
  kill -0 "$(cat "$dir/n$i.pid")" 2>/dev/null || fail "node $i died in the flood: $(tail -5 "$dir/n$i.err")"
  dials=$(grep -c "^discovery: dial " "$dir/n$i.err")
  bound=$((64 * (elapsed / interval + 2)))
  [ "$dials" -le "$bound" ] || fail "node $i dialed $dials addresses in $elapsed s (at most $bound)"
  [ "$dials" -gt 0 ] || fail "node $i dialed none of the made-up peers: the flood did not reach it"
  for j in 1 2 3; do
    [ "$i" -eq "$j" ] || has_peer "$i" "$j" || fail "node $i lost node $j in the flood"
  done
done
grep -h "^discovery: dial " "$dir/n1.err" | grep -v "is Qm.*, not Qm" | head -3 >"$dir/odd"
[ -s "$dir/odd" ] && fail "node 1 dialed something other than the made-up peers' addresses: $(cat "$dir/odd")"

for i in 1 2 3 4; do lab_kill "$i"; done
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "discovery: 3 nodes found each other, avahi-browse saw them, node 4 stayed apart, the flood was bounded"
