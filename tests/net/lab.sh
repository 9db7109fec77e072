#!/bin/sh
# The lab: N nodes (2 to 250), each in a network namespace of its own on one
# bridge (tests/net/harness.sh), each with its own repository and daemon,
# empty Bootstrap lists and local discovery on. It waits until discovery has
# connected every node to every other, then runs the scenarios, one result
# line each (passed, FAILED or not runnable, with its figure or reason) and a
# summary; it removes everything it made, whatever ends it.
# Usage: lab.sh <zavu tool> [N, default 50]. LAB_INTERVAL sets
# Discovery.MDNS.Interval (default 10, the config's). Exits 0 when every
# scenario passed, 1 when one failed, 3 when none failed but some could not
# run, 77 where namespaces cannot be made.
set -u
tool=$1
nodes=${2:-50}
interval=${LAB_INTERVAL:-10}
case "$nodes" in '' | *[!0-9]*) echo "lab: N must be a number from 2 to 250, not '$nodes'" >&2; exit 2 ;; esac
if [ "$nodes" -lt 2 ] || [ "$nodes" -gt 250 ]; then
  echo "lab: N must be from 2 to 250 (the addresses 198.18.0.1 to .250), not $nodes" >&2
  exit 2
fi
dir=$(mktemp -d)
. "$(dirname "$0")/harness.sh"
lab_init "$dir" "$tool"
passed=0
failed=0
unrunnable=0
result() { # <scenario> <passed|FAILED|not runnable> <text>
  echo "lab: $1: $2: $3"
  case "$2" in passed) passed=$((passed + 1)) ;; FAILED) failed=$((failed + 1)) ;; *) unrunnable=$((unrunnable + 1)) ;; esac
}
now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc | sed 's/^\./0./;s/\(\.[0-9]\{1\}\).*/\1/'; }
# times_of <s> <baseline s>: how many times the baseline, for a figure.
times_of() {
  if [ "$(echo "$2 > 0" | bc)" -eq 1 ]; then
    echo "$(echo "scale=2; $1 / $2" | bc | sed 's/^\./0./') x"
  else
    echo "no ratio: the baseline took under 0.1 s"
  fi
}
peers() { lab_zavu "$1" swarm peers 2>/dev/null | grep -c /zavu/; }
alive() { kill -0 "$(cat "$dir/n$1.pid")" 2>/dev/null; }
# kill_node <i>: node i's daemon killed with SIGKILL, waited for until it is
# gone (it is no child of this shell, so wait cannot), so that a new one
# finds the repository free.
kill_node() {
  pid=$(cat "$dir/n$1.pid")
  lab_kill "$1" KILL
  j=0
  while kill -0 "$pid" 2>/dev/null && [ "$j" -lt 200 ]; do sleep 0.05; j=$((j + 1)); done
}
# missing <i>: the nodes node i has no connection with, and its last failed
# dial, for a FAILED line.
missing() {
  lab_zavu "$1" swarm peers 2>/dev/null >"$dir/peers.$1"
  out=""
  j=1
  while [ "$j" -le "$nodes" ]; do
    [ "$j" -ne "$1" ] && ! grep -q "/zavu/$(lab_id "$j") " "$dir/peers.$1" && out="$out $j"
    j=$((j + 1))
  done
  echo "node $1 lacks node(s)$out (last failed dial: $(grep '^discovery: dial ' "$dir/n$1.err" | tail -n 1 | cut -c1-200))"
}

# The nodes: namespaces one after another (they share the hub), repositories
# and daemons 25 at a time.
LAB_DISCOVERY=true
started=$(now)
i=1
while [ "$i" -le "$nodes" ]; do
  ns="$LAB_PREFIX-n$i"
  ip netns add "$ns" && LAB_NODES="$LAB_NODES $i" &&
    ip -n "$LAB_PREFIX-hub" link add "v$i" type veth peer name eth0 netns "$ns" &&
    ip -n "$LAB_PREFIX-hub" link set "v$i" master br0 up &&
    ip -n "$ns" addr add "198.18.0.$i/24" dev eth0 && ip -n "$ns" link set eth0 up &&
    ip -n "$ns" link set lo up || { echo "lab: cannot make the namespace of node $i" >&2; exit 1; }
  i=$((i + 1))
done
make_repo() {
  root="$dir/n$1"
  lab_repo "$1" &&
    ZAVU_PATH="$root" "$tool" config --json Bootstrap '[]' &&
    ZAVU_PATH="$root" "$tool" config --json Addresses.Swarm "[\"/ip4/198.18.0.$1/tcp/4001\"]" &&
    ZAVU_PATH="$root" "$tool" config Addresses.Gateway /ip4/127.0.0.1/tcp/0 &&
    ZAVU_PATH="$root" "$tool" config Addresses.API /ip4/127.0.0.1/tcp/0 &&
    ZAVU_PATH="$root" "$tool" config --json Discovery.MDNS.Interval "$interval"
}
batch() { # <function> <what>: the function for every node, 25 at a time
  i=1
  while [ "$i" -le "$nodes" ]; do
    pids=""
    j=$i
    while [ "$j" -le "$nodes" ] && [ "$j" -lt $((i + 25)) ]; do
      "$1" "$j" >"$dir/batch.$j" 2>&1 &
      pids="$pids $!"
      j=$((j + 1))
    done
    for p in $pids; do wait "$p" || { echo "lab: $2 failed: $(cat "$dir"/batch.*)" >&2; exit 1; }; done
    i=$j
  done
}
batch make_repo "making a repository"
# lab_start records the daemon's pid in the file the cleanup reads; run in
# the background, each start waits for its own daemon.
batch lab_start "starting a daemon"
echo "lab: $nodes nodes started in $(since "$started") s (namespaces, repositories, daemons)"

# Discovery: every node connected to every other.
full=$((nodes - 1))
limit=$((interval * 6 + nodes / 2 + 30))
started=$(now)
while :; do
  short=0
  fewest=$full
  i=1
  while [ "$i" -le "$nodes" ]; do
    c=$(peers "$i")
    [ "$c" -lt "$full" ] && short=$((short + 1))
    [ "$c" -lt "$fewest" ] && fewest=$c
    i=$((i + 1))
  done
  elapsed=$(since "$started")
  [ "$short" -eq 0 ] && break
  if [ "$(echo "$elapsed > $limit" | bc)" -eq 1 ]; then break; fi
  sleep 1
done
if [ "$short" -eq 0 ]; then
  result discovery passed "every node connected to all $full others in $elapsed s (Discovery.MDNS.Interval $interval)"
else
  first=""
  i=1
  while [ "$i" -le "$nodes" ] && [ -z "$first" ]; do
    [ "$(peers "$i")" -lt "$full" ] && first=$i
    i=$((i + 1))
  done
  result discovery FAILED "after $elapsed s, $short nodes have fewer than $full peers (the fewest: $fewest); $([ -n "$first" ] && missing "$first")"
fi

# Rejoin: a fifth of the nodes killed with SIGKILL and started again are
# found and connected again by discovery alone; no other daemon dies.
fifth=$((nodes / 5))
[ "$fifth" -ge 1 ] || fifth=1
killed=""
i=1
while [ "$i" -le "$fifth" ]; do
  k=$(((i * 7919) % nodes + 1))
  case " $killed " in *" $k "*) ;; *) killed="$killed $k" ;; esac
  i=$((i + 1))
done
for k in $killed; do kill_node "$k"; done
started=$(now)
for k in $killed; do lab_start "$k" >/dev/null 2>&1 & done
wait
back=0
while :; do
  short=0
  for k in $killed; do [ "$(peers "$k")" -lt "$full" ] && short=$((short + 1)); done
  elapsed=$(since "$started")
  [ "$short" -eq 0 ] && break
  if [ "$(echo "$elapsed > $limit" | bc)" -eq 1 ]; then break; fi
  sleep 1
done
dead=0
i=1
while [ "$i" -le "$nodes" ]; do alive "$i" || dead=$((dead + 1)); i=$((i + 1)); done
count=$(echo $killed | wc -w)
if [ "$short" -eq 0 ] && [ "$dead" -eq 0 ]; then
  result rejoin passed "$count nodes killed (SIGKILL) and restarted were connected to all $full others again in $elapsed s"
else
  first=""
  for k in $killed; do [ -z "$first" ] && [ "$(peers "$k")" -lt "$full" ] && first=$k; done
  result rejoin FAILED "$short of $count restarted nodes short of $full peers after $elapsed s; $dead daemons not running; $([ -n "$first" ] && missing "$first")"
fi

# The scenarios that move content need the block exchange: a CID added on
# one node read through another's daemon.
# A read that waits for an exchange that never answers ends after 60 s.
probe_cat() { ZAVU_PATH="$dir/n2" timeout 60 ip netns exec "$LAB_PREFIX-n2" "$tool" cat "$1" </dev/null; }
head -c 4096 /dev/urandom >"$dir/probe"
probe=$(lab_zavu 1 add -Q "$dir/probe" 2>&1)
why=""
if ! probe_cat "$probe" >"$dir/probe.out" 2>"$dir/probe.err" || ! cmp -s "$dir/probe" "$dir/probe.out"; then
  why="zavu cat on node 2 of a CID only node 1 holds does not read it through the daemon ($(head -c 200 "$dir/probe.err" | tr '\n' ' '))"
fi
# Spread: a file of LAB_SPREAD_MIB MiB (default 64) added on node 1 and read
# on every other node at once, byte for byte; the figure is the time until
# the last has it and what node 1's exchange sent.
spread_mib=${LAB_SPREAD_MIB:-64}
sent_bytes() { lab_zavu "$1" exchange stat 2>/dev/null | sed -n 's/.*sent: [0-9]* blocks, \([0-9]*\) bytes.*/\1/p'; }
if [ -z "$why" ]; then
  head -c $((spread_mib * 1048576)) /dev/urandom >"$dir/spread"
  want=$(sha256sum <"$dir/spread" | cut -d ' ' -f 1)
  cid=$(lab_zavu 1 add -Q "$dir/spread" 2>"$dir/spread.err")
  rm -f "$dir/spread"
  before=$(sent_bytes 1)
  started=$(now)
  pids=""
  i=2
  while [ "$i" -le "$nodes" ]; do
    (ZAVU_PATH="$dir/n$i" timeout 600 ip netns exec "$LAB_PREFIX-n$i" "$tool" cat "$cid" </dev/null 2>"$dir/got.$i.err" |
      sha256sum | cut -d ' ' -f 1 >"$dir/got.$i") &
    pids="$pids $!"
    i=$((i + 1))
  done
  for p in $pids; do wait "$p"; done
  elapsed=$(since "$started")
  spread_s=$elapsed
  after=$(sent_bytes 1)
  bad=""
  i=2
  while [ "$i" -le "$nodes" ]; do
    [ "$(cat "$dir/got.$i")" = "$want" ] || bad="$bad $i"
    i=$((i + 1))
  done
  sent_mib=$(echo "scale=1; (${after:-0} - ${before:-0}) / 1048576" | bc)
  if [ -n "$cid" ] && [ -z "$bad" ]; then
    result "spread ($spread_mib MiB from one node to all)" passed \
      "read byte for byte on all $((nodes - 1)) others in $elapsed s; node 1 sent $sent_mib MiB ($((nodes - 1)) x the file would be $(((nodes - 1) * spread_mib)) MiB)"
  else
    result "spread ($spread_mib MiB from one node to all)" FAILED \
      "nodes without the file byte for byte after $elapsed s:$bad (the first one's error: $(for b in $bad; do head -c 200 "$dir/got.$b.err"; break; done)) $(head -c 200 "$dir/spread.err")"
  fi
else
  result "spread ($spread_mib MiB from one node to all)" "not runnable" "$why"
fi
# fetch <from> <to> <cid> <sha256>: nodes from..to read the CID at once;
# leaves in $bad the nodes that did not print its bytes.
fetch() {
  pids=""
  i=$1
  while [ "$i" -le "$2" ]; do
    (ZAVU_PATH="$dir/n$i" timeout 600 ip netns exec "$LAB_PREFIX-n$i" "$tool" cat "$3" </dev/null 2>"$dir/got.$i.err" |
      sha256sum | cut -d ' ' -f 1 >"$dir/got.$i") &
    pids="$pids $!"
    i=$((i + 1))
  done
  for p in $pids; do wait "$p"; done
  bad=""
  i=$1
  while [ "$i" -le "$2" ]; do
    [ "$(cat "$dir/got.$i")" = "$4" ] || bad="$bad $i"
    i=$((i + 1))
  done
}
first_error() { for b in $bad; do head -c 200 "$dir/got.$b.err" | tr '\n' ' '; break; done; }
# collect: the last scenario's file removed from every node before the next
# (node 1 unpins it, every node collects what is not pinned), so that the
# disk holds at most N copies of one file (250 x 64 MiB is 16 GB).
gc_node() { lab_zavu "$1" repo gc >/dev/null 2>&1 || echo "$1" >>"$dir/gc.failed"; }
collect() {
  [ -n "${cid:-}" ] && lab_zavu 1 pin rm "$cid" >/dev/null 2>&1
  : >"$dir/gc.failed"
  batch gc_node "collecting"
  [ -s "$dir/gc.failed" ] && echo "lab: repo gc failed on node(s) $(tr '\n' ' ' <"$dir/gc.failed")" >&2
}
# new_file <MiB>: a file of random bytes added on node 1; sets $cid and $want.
new_file() {
  head -c $(($1 * 1048576)) /dev/urandom >"$dir/file"
  want=$(sha256sum <"$dir/file" | cut -d ' ' -f 1)
  cid=$(lab_zavu 1 add -Q "$dir/file" 2>"$dir/file.err")
  rm -f "$dir/file"
}

# Partition: the bridge split in two halves by nftables in the hub for 30 s
# (LAB_PARTITION_S); a file added on node 1 is read on its half meanwhile,
# and on the other half once the split is healed, without a restart.
half=$((nodes / 2))
part_s=${LAB_PARTITION_S:-30}
if [ -n "$why" ]; then
  result "partition (the bridge split for ${part_s} s)" "not runnable" "$why"
elif ! command -v nft >/dev/null 2>&1; then
  result "partition (the bridge split for ${part_s} s)" "not runnable" "nft is missing: scripts/install-deps installs nftables"
else
  collect
  low=""
  high=""
  i=1
  while [ "$i" -le "$nodes" ]; do
    if [ "$i" -le "$half" ]; then low="$low\"v$i\", "; else high="$high\"v$i\", "; fi
    i=$((i + 1))
  done
  printf 'table bridge lab {\n chain forward {\n  type filter hook forward priority 0; policy accept;\n  iifname { %s } oifname { %s } drop\n  iifname { %s } oifname { %s } drop\n }\n}\n' \
    "${low%, }" "${high%, }" "${high%, }" "${low%, }" >"$dir/split.nft"
  if ! ip netns exec "$LAB_PREFIX-hub" nft -f "$dir/split.nft" 2>"$dir/nft.err"; then
    result "partition (the bridge split for ${part_s} s)" FAILED "nft refused the split: $(head -c 200 "$dir/nft.err")"
  else
    split_at=$(now)
    # The split holds: the far half cannot open a TCP connection to node 1.
    if ip netns exec "$LAB_PREFIX-n$nodes" python3 -c 'import socket,sys; socket.create_connection(("198.18.0.1", 4001), 1)' 2>/dev/null; then
      split_holds=no
    else
      split_holds=yes
    fi
    new_file "$spread_mib"
    fetch 2 "$half" "$cid" "$want"
    bad_low=$bad
    left=$(echo "$part_s - $(since "$split_at")" | bc | cut -d . -f 1)
    [ "${left:-0}" -gt 0 ] 2>/dev/null && sleep "$left"
    ip netns exec "$LAB_PREFIX-hub" nft delete table bridge lab
    healed=$(now)
    fetch $((half + 1)) "$nodes" "$cid" "$want"
    if [ "$split_holds" = no ]; then
      result "partition (the bridge split for ${part_s} s)" FAILED "node $nodes reached node 1 through the split"
    elif [ -n "$cid" ] && [ -z "$bad_low" ] && [ -z "$bad" ]; then
      result "partition (the bridge split for ${part_s} s)" passed \
        "$((half - 1)) nodes of node 1's half read $spread_mib MiB during the split; the other $((nodes - half)) read it $(since "$healed") s after it healed"
    else
      result "partition (the bridge split for ${part_s} s)" FAILED \
        "without the file: node 1's half:${bad_low:- none}; the other half:${bad:- none} ($(first_error))"
    fi
  fi
fi

# Churn: during a spread, a fifth of the nodes (never node 1, which holds the
# file) killed with SIGKILL and started again, which then read it too: every
# node ends with the file, no daemon is down, and node 1's acknowledged add
# is still whole (zavu cat on node 1).
if [ -n "$why" ]; then
  result "churn (a fifth killed during a spread)" "not runnable" "$why"
else
  collect
  new_file "$spread_mib"
  churn_at=$(now)
  fetch_pid=""
  (fetch 2 "$nodes" "$cid" "$want"; echo "$bad" >"$dir/churn.bad") &
  fetch_pid=$!
  sleep 1
  victims=""
  for k in $killed; do [ "$k" -ne 1 ] && victims="$victims $k"; done
  for k in $victims; do kill_node "$k"; done
  for k in $victims; do lab_start "$k" >/dev/null 2>&1 & done
  wait "$fetch_pid"
  for k in $victims; do
    j=0
    while [ "$j" -lt 100 ] && [ "$(peers "$k")" -lt 1 ]; do sleep 0.2; j=$((j + 1)); done
  done
  # The restarted nodes read it again (their first read died with them).
  refetch=""
  for k in $victims; do
    fetch "$k" "$k" "$cid" "$want"
    refetch="$refetch$bad"
  done
  lost=""
  for b in $(cat "$dir/churn.bad"); do
    case " $victims " in *" $b "*) ;; *) lost="$lost $b" ;; esac
  done
  fetch 1 1 "$cid" "$want"
  source_bad=$bad
  dead=0
  down=""
  i=1
  while [ "$i" -le "$nodes" ]; do
    if ! alive "$i"; then
      dead=$((dead + 1))
      down="$down node $i: $(tail -n 2 "$dir/n$i.err" "$dir/n$i.out" 2>/dev/null | grep -v '^==>' | grep . | tail -n 2 | tr '\n' ' ' | cut -c1-240);"
    fi
    i=$((i + 1))
  done
  if [ -n "$cid" ] && [ -z "$lost$refetch$source_bad" ] && [ "$dead" -eq 0 ]; then
    result "churn (a fifth killed during a spread)" passed \
      "$(echo $victims | wc -w) nodes killed and restarted during a $spread_mib MiB spread; all $nodes nodes have it byte for byte after $(since "$churn_at") s; no daemon down"
  else
    result "churn (a fifth killed during a spread)" FAILED \
      "without the file:${lost}${refetch}${source_bad} (node 1:${source_bad:- whole}; $(first_error)); $dead daemons down:$down"
  fi
fi

# Loss: the spread again with 2 % of the frames between bridge ports dropped
# at random by nftables in the hub (every link, both ways), against the
# spread's own time.
if [ -n "$why" ]; then
  result "loss (2 % on every link)" "not runnable" "$why"
elif ! command -v nft >/dev/null 2>&1; then
  result "loss (2 % on every link)" "not runnable" "nft is missing: scripts/install-deps installs nftables"
else
  collect
  printf 'table bridge lab {\n chain forward {\n  type filter hook forward priority 0; policy accept;\n  numgen random mod 100 < 2 counter drop\n }\n}\n' >"$dir/loss.nft"
  if ! ip netns exec "$LAB_PREFIX-hub" nft -f "$dir/loss.nft" 2>"$dir/nft.err"; then
    result "loss (2 % on every link)" FAILED "nft refused the rule: $(head -c 200 "$dir/nft.err")"
  else
    new_file "$spread_mib"
    started=$(now)
    fetch 2 "$nodes" "$cid" "$want"
    lossy_s=$(since "$started")
    dropped=$(ip netns exec "$LAB_PREFIX-hub" nft list table bridge lab 2>/dev/null | sed -n 's/.*packets \([0-9]*\).*/\1/p')
    ip netns exec "$LAB_PREFIX-hub" nft delete table bridge lab
    if [ "${dropped:-0}" -eq 0 ]; then
      result "loss (2 % on every link)" FAILED "the rule dropped no frame"
    elif [ -n "$cid" ] && [ -z "$bad" ]; then
      result "loss (2 % on every link)" passed \
        "read byte for byte on all $((nodes - 1)) others in $lossy_s s ($dropped frames dropped), against $spread_s s without loss ($(times_of "$lossy_s" "$spread_s"))"
    else
      result "loss (2 % on every link)" FAILED "without the file after $lossy_s s:$bad ($(first_error))"
    fi
  fi
fi

# Loss and delay: the spread again with every node's link delayed 20 ms
# +- 5 ms each way (lab_delay; a path between two nodes crosses two links,
# so a round trip takes about 80 ms) and 2 % of the frames between the
# bridge's ports dropped, as in the loss scenario (once on each path: the
# rule takes the frames that come into the lab's bridge from a delayed link,
# not those the delaying bridges forward); against the spread's own time.
# LAB_DELAY_MIB sets its file's size (default the spread's; make test's
# short form reads 1 MiB). The round trip from node 2 to node 1 is measured
# before and during the spread (it grows with the load of the user-space
# links).
rtt_ms() { # ping output on stdin: the median round trip in ms
  sed -n 's/.* time=\([0-9.]*\) ms.*/\1/p' | sort -g | awk '{v[NR]=$1} END {if (NR) print v[int((NR+1)/2)]}'
}
delay_mib=${LAB_DELAY_MIB:-$spread_mib}
delay_scenario() { # <name>
  if ! command -v nft >/dev/null 2>&1; then
    result "$1" "not runnable" "nft is missing: scripts/install-deps installs nftables"
    return
  fi
  for p in vde_switch wirefilter ping; do
    if ! command -v "$p" >/dev/null 2>&1; then
      result "$1" "not runnable" "$p is missing: scripts/install-deps installs vde-switch, vde-wirefilter and iputils-ping"
      return
    fi
  done
  collect
  delay_run "$1"
  # Whichever way the run ended, the next scenario gets plain links.
  ip netns exec "$LAB_PREFIX-hub" nft delete table bridge lab 2>/dev/null
  for i in $LAB_DELAYED; do lab_undelay "$i"; done
}
delay_run() { # <name>
  set_at=$(now)
  if ! lab_static_arp; then
    result "$1" FAILED "static ARP entries refused"
    return
  fi
  i=1
  while [ "$i" -le "$nodes" ]; do
    if ! lab_delay "$i" 20 5; then
      result "$1" FAILED "node $i's delayed link did not come up: $(cat "$dir/delay$i/"*.log 2>/dev/null | head -c 200)"
      return
    fi
    i=$((i + 1))
  done
  set_s=$(since "$set_at")
  idle=$(ip netns exec "$LAB_PREFIX-n2" ping -c 10 -i 0.1 -W 2 198.18.0.1 | rtt_ms)
  printf 'table bridge lab {\n chain forward {\n  type filter hook forward priority 0; policy accept;\n  iifname "db*" numgen random mod 100 < 2 counter drop\n }\n}\n' >"$dir/loss.nft"
  if ! ip netns exec "$LAB_PREFIX-hub" nft -f "$dir/loss.nft" 2>"$dir/nft.err"; then
    result "$1" FAILED "nft refused the rule: $(head -c 200 "$dir/nft.err")"
    return
  fi
  new_file "$delay_mib"
  ip netns exec "$LAB_PREFIX-n2" ping -i 0.2 -W 2 198.18.0.1 >"$dir/ping.busy" 2>&1 &
  ping_pid=$!
  started=$(now)
  fetch 2 "$nodes" "$cid" "$want"
  slow_s=$(since "$started")
  kill "$ping_pid" 2>/dev/null
  wait "$ping_pid" 2>/dev/null
  busy=$(rtt_ms <"$dir/ping.busy")
  dropped=$(ip netns exec "$LAB_PREFIX-hub" nft list table bridge lab 2>/dev/null | sed -n 's/.*packets \([0-9]*\).*/\1/p')
  if [ "${dropped:-0}" -eq 0 ]; then
    result "$1" FAILED "the loss rule dropped no frame"
  elif [ -z "$idle" ] || [ "$(echo "$idle < 60" | bc)" -eq 1 ]; then
    result "$1" FAILED "the links were not delayed: round trip node 2 to node 1 ${idle:-none} ms"
  elif [ -n "$cid" ] && [ -z "$bad" ]; then
    if [ "$delay_mib" -eq "$spread_mib" ]; then
      than="against $spread_s s without faults ($(times_of "$slow_s" "$spread_s"))"
    else
      than="against $spread_s s for the spread's $spread_mib MiB without faults"
    fi
    result "$1" passed \
      "$delay_mib MiB read byte for byte on all $((nodes - 1)) others in $slow_s s ($dropped frames dropped; round trip node 2 to node 1: median $idle ms idle, ${busy:-no answer} ms during the spread), $than; links delayed in $set_s s"
  else
    result "$1" FAILED "without the file after $slow_s s:$bad ($(first_error))"
  fi
}

for s in "loss and delay (2 % loss, 20 ms +- 5 ms on every link)"; do
  if [ -n "$why" ]; then
    result "$s" "not runnable" "$why"
  else
    case "$s" in
      "loss and delay"*) delay_scenario "$s" ;;
    esac
  fi
done

# Hostile: five nodes run the hostile program (tests/net/hostile_node.cpp,
# named by LAB_HOSTILE; make lab and make test build it) and join as the
# honest ones did, by local discovery: one answers the wants of blocks with
# wrong bytes, one sends blocks nobody asked for, one floods want lists, one
# takes wants and never answers, one does the first three at once. Then the
# spread again among the honest nodes: each reads the file byte for byte,
# repo verify finds nothing bad on any, and each stored the file's blocks
# and nothing else, no daemon down; the figure is its time against the
# spread's own, what the hostile nodes sent and what the honest ones
# refused. The hostile nodes get namespaces of their own after the N while
# the addresses last (N up to 245); else they take the places of the last
# five nodes, whose daemons stop.
hostile_s="hostile (five nodes with a corrupted exchange)"
hostile=${LAB_HOSTILE:-}
if [ -n "$why" ]; then
  result "$hostile_s" "not runnable" "$why"
elif [ -z "$hostile" ] || [ ! -x "$hostile" ]; then
  result "$hostile_s" "not runnable" "LAB_HOSTILE does not name the hostile program ('$hostile'): make lab builds it as build/tests/zavu_hostile_node"
else
  if [ $((nodes + 5)) -le 250 ]; then first_h=$((nodes + 1)); honest=$nodes; else first_h=$((nodes - 4)); honest=$((nodes - 5)); fi
  : >"$dir/hostile.ids"
  h_bad=""
  h=$first_h
  for m in wrong unasked flood silent wrong,unasked,flood; do
    if [ "$h" -gt "$nodes" ]; then lab_node "$h" >/dev/null 2>&1; else kill_node "$h"; fi
    args=""
    for one in $(echo "$m" | tr , ' '); do args="$args --mode $one"; done
    : >"$dir/n$h.out"
    # shellcheck disable=SC2086 # one word per argument
    ip netns exec "$LAB_PREFIX-n$h" "$hostile" --listen "/ip4/198.18.0.$h/tcp/4001" --mdns \
      --mdns-interval "$interval" $args >"$dir/n$h.out" 2>"$dir/n$h.err" &
    echo $! >"$dir/n$h.pid"
    if lab_wait 100 grep -q '^hostile ready' "$dir/n$h.out"; then
      sed -n 's/^hostile \([^ ]*\) listening on .*/\1/p' "$dir/n$h.out" >"$dir/n$h.id"
      echo "/zavu/$(lab_id "$h")" >>"$dir/hostile.ids"
    else
      h_bad="$h_bad node $h did not start ($(head -c 200 "$dir/n$h.err"));"
    fi
    h=$((h + 1))
  done
  # Every honest node is connected to the five.
  hostile_peers() { lab_zavu "$1" swarm peers 2>/dev/null | grep -c -F -f "$dir/hostile.ids"; }
  started=$(now)
  while :; do
    short=0
    i=1
    while [ "$i" -le "$honest" ]; do
      [ "$(hostile_peers "$i")" -lt 5 ] && short=$((short + 1))
      i=$((i + 1))
    done
    [ "$short" -eq 0 ] && break
    if [ "$(echo "$(since "$started") > $limit" | bc)" -eq 1 ]; then break; fi
    sleep 1
  done
  joined_s=$(since "$started")
  [ "$short" -eq 0 ] || h_bad="$h_bad $short honest nodes not connected to all five after $joined_s s;"
  # refused: the honest nodes' unasked and wrong blocks dropped and peers cut off, summed.
  refused() {
    ru=0
    rw=0
    rc=0
    i=1
    while [ "$i" -le "$honest" ]; do
      line=$(lab_zavu "$i" exchange stat 2>/dev/null | sed -n 's/^dropped: [0-9]* duplicates, \([0-9]*\) unasked, \([0-9]*\) wrong; \([0-9]*\) peers cut off.*/\1 \2 \3/p')
      # shellcheck disable=SC2086 # three numbers
      set -- $line 0 0 0
      ru=$((ru + $1))
      rw=$((rw + $2))
      rc=$((rc + $3))
      i=$((i + 1))
    done
    echo "$ru $rw $rc"
  }
  stored_blocks() { lab_zavu "$1" repo stat 2>/dev/null | sed -n 's/^NumBlocks: //p' >"$dir/blocks.$1"; }
  verify_node() { lab_zavu "$1" repo verify >"$dir/verify.$1" 2>&1 || true; }
  all_nodes=$nodes
  nodes=$honest
  collect
  batch stored_blocks "counting blocks"
  i=1
  while [ "$i" -le "$honest" ]; do mv "$dir/blocks.$i" "$dir/blocks0.$i"; i=$((i + 1)); done
  refused >"$dir/refused"
  read -r before_u before_w before_c <"$dir/refused"
  new_file "$spread_mib"
  started=$(now)
  fetch 2 "$honest" "$cid" "$want"
  hostile_spread_s=$(since "$started")
  batch stored_blocks "counting blocks"
  batch verify_node "verifying"
  nodes=$all_nodes
  refused >"$dir/refused"
  read -r ru rw rc <"$dir/refused"
  du=$((ru - before_u)) dw=$((rw - before_w)) dc=$((rc - before_c))
  file_blocks=$(($(cat "$dir/blocks.1") - $(cat "$dir/blocks0.1")))
  unsound=""
  extra=""
  down=""
  hwm=0
  i=1
  while [ "$i" -le "$honest" ]; do
    grep -q ': 0 bad' "$dir/verify.$i" || unsound="$unsound $i"
    [ "$i" -eq 1 ] || [ $(($(cat "$dir/blocks.$i") - $(cat "$dir/blocks0.$i"))) -eq "$file_blocks" ] || extra="$extra $i"
    if alive "$i"; then
      m=$(sed -n 's/^VmHWM:[^0-9]*\([0-9]*\) kB/\1/p' "/proc/$(cat "$dir/n$i.pid")/status")
      [ "${m:-0}" -gt "$hwm" ] && hwm=$m
    else
      down="$down $i"
    fi
    i=$((i + 1))
  done
  # The hostile nodes stop and say what they did.
  sent_w=0 sent_u=0 sent_l=0 sent_n=0 left=0 lost_h=0
  h=$first_h
  while [ "$h" -lt $((first_h + 5)) ]; do
    lab_kill "$h"
    sed -n 's/^hostile: .* lost=\([0-9]*\) .* unanswered=\([0-9]*\) wrong=\([0-9]*\) unasked=\([0-9]*\) lists=\([0-9]*\) wants=\([0-9]*\) .*/\1 \2 \3 \4 \5 \6/p' "$dir/n$h.out" >"$dir/counts"
    read -r c_lost c_left c_w c_u c_l c_n <"$dir/counts"
    lost_h=$((lost_h + ${c_lost:-0})) left=$((left + ${c_left:-0})) sent_w=$((sent_w + ${c_w:-0}))
    sent_u=$((sent_u + ${c_u:-0})) sent_l=$((sent_l + ${c_l:-0})) sent_n=$((sent_n + ${c_n:-0}))
    h=$((h + 1))
  done
  did="the hostile nodes sent $sent_w wrong blocks, $sent_u unasked and $sent_l want lists ($sent_n wants), left $left wants unanswered and lost $lost_h connections; the honest ones dropped $dw wrong and $du unasked and cut off $dc peers"
  [ "$sent_w" -ge 1 ] && [ "$sent_u" -ge 1 ] && [ "$sent_l" -ge 1 ] && [ "$left" -ge 1 ] ||
    h_bad="$h_bad the hostile nodes were not all asked or did not all send (a wrong block, an unasked one, a want list, a want left);"
  [ "$sent_w" -eq 0 ] || { [ "$dw" -ge 1 ] && [ "$dc" -ge 1 ]; } ||
    h_bad="$h_bad wrong blocks were sent but no honest node counted one and cut its peer off;"
  if [ -n "$cid" ] && [ -z "$bad$unsound$extra$down$h_bad" ]; then
    result "$hostile_s" passed \
      "$((honest - 1)) honest nodes read $spread_mib MiB byte for byte in $hostile_spread_s s (against $spread_s s without the hostile ones: $(times_of "$hostile_spread_s" "$spread_s")), the five connected to all $joined_s s after they started; repo verify clean on all $honest, each stored the file's $file_blocks blocks and nothing else, VmHWM at most $((hwm / 1024)) MiB; $did"
  else
    result "$hostile_s" FAILED \
      "without the file:${bad:- none} ($(first_error)); repo verify not clean:${unsound:- none}; stored other blocks than the file's:${extra:- none}; daemons down:${down:- none};$h_bad $did"
  fi
fi

echo "lab: $nodes nodes: $passed passed, $failed failed, $unrunnable not runnable"
[ "$failed" -eq 0 ] || exit 1
[ "$unrunnable" -eq 0 ] || exit 3
exit 0
