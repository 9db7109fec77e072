#!/bin/sh
# Local discovery over IPv6 between daemons in network namespaces
# (tests/net/harness.sh) that have no IPv4 address at all: nodes 1 and 2 hold
# 2001:2::i/64 (the IPv6 range set aside for test networks, RFC 5180) and
# fe80::i/64, node 3 only fe80::3/64, each listening on [::]:4001 with an
# empty Bootstrap list; node 5 has 198.18.0.5/24 too and listens on both
# families as a new node does (0.0.0.0:4001 and [::]:4001). They find and
# connect to each other (node 3 only by link-local addresses, dialed through
# its interface); avahi-browse, a standard client, in a fourth namespace
# lists each of them over IPv6 with its addresses, and node 5 over IPv4 as
# well; a flood of hostile packets to ff02::fb leaves every daemon running
# and connected, with at most 64 dials an interval, and node 3 dials none of
# the made-up addresses, which lie outside its networks.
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

# link_addresses <i> <address/prefix>...: node i's link with these addresses
# alone (IPv6 ones without duplicate address detection to wait for).
link_addresses() {
  ns="$LAB_PREFIX-n$1"
  shift
  ip -n "$ns" addr flush dev eth0
  for a in "$@"; do
    case $a in
      *:*) ip -n "$ns" addr add "$a" dev eth0 nodad ;;
      *) ip -n "$ns" addr add "$a" dev eth0 ;;
    esac || return 1
  done
}

nodes="1 2 3 5"
for i in 1 2 3 4 5; do
  LAB_DISCOVERY=true
  [ "$i" -eq 4 ] && LAB_DISCOVERY=false # the browser's namespace; no daemon runs there
  lab_node "$i" || { echo "FAIL: cannot make node $i" >&2; exit 1; }
  swarm='["/ip6/::/tcp/4001"]'
  case $i in
    3) link_addresses 3 fe80::3/64 ;;
    4 | 5) link_addresses "$i" "198.18.0.$i/24" "2001:2::$i/64" "fe80::$i/64" &&
      swarm='["/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"]' ;;
    *) link_addresses "$i" "2001:2::$i/64" "fe80::$i/64" ;;
  esac || { echo "FAIL: cannot give node $i its addresses" >&2; exit 1; }
  ZAVU_PATH="$dir/n$i" "$tool" config --json Addresses.Swarm "$swarm" &&
    ZAVU_PATH="$dir/n$i" "$tool" config --json Discovery.MDNS.Interval "$interval" ||
    { echo "FAIL: cannot configure node $i" >&2; exit 1; }
done
AVAHI_IPV6=yes
avahi_start "$LAB_PREFIX-n4" || { echo "FAIL: avahi did not start" >&2; exit 1; }
for i in $nodes; do lab_start "$i" || fail "node $i did not start: $(cat "$dir/n$i.err")"; done

for i in $nodes; do
  case $i in
    3) want="(fe80::3)" ;;
    5) want="(198.18.0.5, .*2001:2::5.*)" ;;
    *) want="(.*2001:2::$i.*)" ;;
  esac
  grep -q "^discovery: mDNS on eth0 $want\$" "$dir/n$i.err" ||
    fail "node $i does not say where it discovers: $(cat "$dir/n$i.err")"
  for j in $nodes; do
    [ "$i" -eq "$j" ] && continue
    lab_wait 150 has_peer "$i" "$j" || fail "node $i did not find node $j: $(lab_zavu "$i" swarm peers)"
  done
done
# Whichever of the two dialed, one dialed a link-local address through its
# interface (node 3 has no other).
lab_zavu 1 swarm peers | grep -q "^/ip6/fe80::3/tcp/[0-9]*/zavu/$(lab_id 3) " ||
  fail "node 1 is not connected with node 3 by link-local addresses: $(lab_zavu 1 swarm peers)"

# avahi-browse lists each node over IPv6 (node 5 over IPv4 too): instance =
# peer id, one of its addresses and its port, its TXT record with every
# address it listens on.
avahi_browse "$LAB_PREFIX-n4" _zavu._udp >"$dir/browse" 2>"$dir/browse.err"
for i in $nodes; do
  id=$(lab_id "$i")
  families=IPv6
  case $i in
    3) ips="/ip6/fe80::3" ;;
    5) ips="/ip4/198.18.0.5 /ip6/2001:2::5 /ip6/fe80::5" families="IPv4 IPv6" ;;
    *) ips="/ip6/2001:2::$i /ip6/fe80::$i" ;;
  esac
  for family in $families; do
    line=$(grep "^=;eth0;$family;$id;_zavu._udp;local;$id.local;" "$dir/browse")
    [ -n "$line" ] || fail "avahi-browse does not list node $i over $family: $(cat "$dir/browse" "$dir/browse.err")"
    echo "$line" | grep -Eq "^=;eth0;$family;$id;_zavu._udp;local;$id.local;($(echo "$ips" | sed 's|/ip[46]/||g' | tr ' ' '|'));4001;" ||
      fail "avahi-browse lists node $i at another address or port: $line"
    for ip in $ips; do
      echo "$line" | grep -q "\"addr=$ip/tcp/4001/zavu/$id\"" ||
        fail "avahi-browse does not show node $i's address $ip: $line"
    done
  done
done
grep ";IPv4;" "$dir/browse" | grep -v ";$(lab_id 5);" >"$dir/ipv4" &&
  fail "avahi-browse saw IPv4 from nodes without it: $(cat "$dir/ipv4")"

# The flood: 1,000 packets from the browser's namespace to ff02::fb.
start=$(date +%s)
sent=$(ip netns exec "$LAB_PREFIX-n4" python3 "$here/mdns_flood.py" 2001:2::4 1000 2001:2::1 2001:2::2)
[ "$sent" = 1000 ] || fail "the flood sent $sent packets"
sleep $((interval * 2))
elapsed=$(($(date +%s) - start))
for i in $nodes; do
  kill -0 "$(cat "$dir/n$i.pid")" 2>/dev/null || fail "node $i died in the flood: $(tail -5 "$dir/n$i.err")"
  dials=$(grep -c "^discovery: dial " "$dir/n$i.err")
  bound=$((64 * (elapsed / interval + 2)))
  [ "$dials" -le "$bound" ] || fail "node $i dialed $dials addresses in $elapsed s (at most $bound)"
  if [ "$i" -eq 3 ]; then
    [ "$dials" -eq 0 ] || fail "node 3 dialed addresses outside its networks: $(grep "^discovery: dial " "$dir/n3.err" | head -3)"
  else
    [ "$dials" -gt 0 ] || fail "node $i dialed none of the made-up peers: the flood did not reach it"
  fi
  for j in $nodes; do
    [ "$i" -eq "$j" ] || has_peer "$i" "$j" || fail "node $i lost node $j in the flood"
  done
done
grep -h "^discovery: dial " "$dir/n1.err" | grep -v "is Qm.*, not Qm" | head -3 >"$dir/odd"
[ -s "$dir/odd" ] && fail "node 1 dialed something other than the made-up peers' addresses: $(cat "$dir/odd")"

for i in $nodes; do lab_kill "$i"; done
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "discovery over IPv6: 3 nodes without IPv4 and 1 with both found each other (node 3 by link-local addresses), avahi-browse saw them, the flood was bounded"
