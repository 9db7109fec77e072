#!/bin/sh
# Local discovery over IPv6 between daemons in network namespaces
# (tests/net/harness.sh) that have no IPv4 address at all: nodes 1 and 2 hold
# 2001:2::i/64 (the IPv6 range set aside for test networks, RFC 5180) and
# fe80::i/64, node 3 only fe80::3/64, each listening on [::]:4001 with an
# empty Bootstrap list. They find and connect to each other (node 3 only by
# link-local addresses, dialed through its interface); avahi-browse, a
# standard client, in a fourth namespace lists each of them over IPv6 with
# its addresses; a flood of hostile packets to ff02::fb leaves every daemon
# running and connected, with at most 64 dials an interval, and node 3 dials
# none of the made-up addresses, which lie outside its networks.
# Usage: discovery6_test.sh <zavu tool>. Exits 77 (skipped) where namespaces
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
# The bridge forwards every multicast frame: without a querier on the link,
# its MLD snooping would decide what ff02::fb reaches instead of the test.
ip -n "$LAB_PREFIX-hub" link set br0 type bridge mcast_snooping 0

# ipv6_only <i> <address/prefix>...: node i's link with these addresses
# alone (no IPv4, no duplicate address detection to wait for).
ipv6_only() {
  ns="$LAB_PREFIX-n$1"
  shift
  ip -n "$ns" addr flush dev eth0
  for a in "$@"; do ip -n "$ns" addr add "$a" dev eth0 nodad || return 1; done
}

for i in 1 2 3 4; do
  LAB_DISCOVERY=true
  [ "$i" -eq 4 ] && LAB_DISCOVERY=false # the browser's namespace; no daemon runs there
  lab_node "$i" || { echo "FAIL: cannot make node $i" >&2; exit 1; }
  if [ "$i" -eq 3 ]; then
    ipv6_only 3 fe80::3/64
  else
    ipv6_only "$i" "2001:2::$i/64" "fe80::$i/64"
  fi || { echo "FAIL: cannot give node $i its IPv6 addresses" >&2; exit 1; }
  ZAVU_PATH="$dir/n$i" "$tool" config --json Addresses.Swarm '["/ip6/::/tcp/4001"]' &&
    ZAVU_PATH="$dir/n$i" "$tool" config --json Discovery.MDNS.Interval "$interval" ||
    { echo "FAIL: cannot configure node $i" >&2; exit 1; }
done
AVAHI_IPV6=yes
avahi_start "$LAB_PREFIX-n4" || { echo "FAIL: avahi did not start" >&2; exit 1; }
for i in 1 2 3; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done

for i in 1 2 3; do
  want="fe80::$i"
  [ "$i" -eq 3 ] || want="2001:2::$i.*"
  grep -q "^discovery: mDNS on eth0 (.*$want)\$" "$dir/n$i.err" ||
    fail "node $i does not say where it discovers: $(cat "$dir/n$i.err")"
  for j in 1 2 3; do
    [ "$i" -eq "$j" ] && continue
    lab_wait 150 has_peer "$i" "$j" || fail "node $i did not find node $j: $(lab_zavu "$i" swarm peers)"
  done
done
lab_zavu 1 swarm peers | grep -q "^/ip6/fe80::3/tcp/4001/zavu/$(lab_id 3) " ||
  fail "node 1 is not connected with node 3 at its link-local address: $(lab_zavu 1 swarm peers)"

# avahi-browse lists each node over IPv6: instance = peer id, one of its
# addresses and its port, its TXT record with every /ip6/ address it listens on.
avahi_browse "$LAB_PREFIX-n4" _zavu._udp >"$dir/browse" 2>"$dir/browse.err"
for i in 1 2 3; do
  id=$(lab_id "$i")
  ips="fe80::$i"
  [ "$i" -eq 3 ] || ips="2001:2::$i fe80::$i"
  line=$(grep "^=;eth0;IPv6;$id;_zavu._udp;local;$id.local;" "$dir/browse")
  [ -n "$line" ] || fail "avahi-browse does not list node $i over IPv6: $(cat "$dir/browse" "$dir/browse.err")"
  echo "$line" | grep -Eq "^=;eth0;IPv6;$id;_zavu._udp;local;$id.local;($(echo "$ips" | tr ' ' '|'));4001;" ||
    fail "avahi-browse lists node $i at another address or port: $line"
  for ip in $ips; do
    echo "$line" | grep -q "\"addr=/ip6/$ip/tcp/4001/zavu/$id\"" ||
      fail "avahi-browse does not show node $i's address $ip: $line"
  done
done
grep -q ";IPv4;" "$dir/browse" && fail "avahi-browse saw IPv4 on links without it: $(cat "$dir/browse")"

# The flood: 1,000 packets from the browser's namespace to ff02::fb.
start=$(date +%s)
sent=$(ip netns exec "$LAB_PREFIX-n4" python3 "$here/mdns_flood.py" 2001:2::4 1000 2001:2::1 2001:2::2)
[ "$sent" = 1000 ] || fail "the flood sent $sent packets"
sleep $((interval * 2))
elapsed=$(($(date +%s) - start))
for i in 1 2 3; do
  kill -0 "$(cat "$dir/n$i.pid")" 2>/dev/null || fail "node $i died in the flood: $(tail -5 "$dir/n$i.err")"
  dials=$(grep -c "^discovery: dial " "$dir/n$i.err")
  bound=$((64 * (elapsed / interval + 2)))
  [ "$dials" -le "$bound" ] || fail "node $i dialed $dials addresses in $elapsed s (at most $bound)"
  if [ "$i" -eq 3 ]; then
    [ "$dials" -eq 0 ] || fail "node 3 dialed addresses outside its networks: $(grep "^discovery: dial " "$dir/n3.err" | head -3)"
  else
    [ "$dials" -gt 0 ] || fail "node $i dialed none of the made-up peers: the flood did not reach it"
  fi
  for j in 1 2 3; do
    [ "$i" -eq "$j" ] || has_peer "$i" "$j" || fail "node $i lost node $j in the flood"
  done
done
grep -h "^discovery: dial " "$dir/n1.err" | grep -v "is Qm.*, not Qm" | head -3 >"$dir/odd"
[ -s "$dir/odd" ] && fail "node 1 dialed something other than the made-up peers' addresses: $(cat "$dir/odd")"

for i in 1 2 3; do lab_kill "$i"; done
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "discovery over IPv6: 3 nodes without IPv4 found each other (node 3 by link-local addresses), avahi-browse saw them, the flood was bounded"
