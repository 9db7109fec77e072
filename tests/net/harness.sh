# Sourced by the namespace tests: a small lab of nodes, each in a network
# namespace of its own, joined by a bridge that lives in one more namespace
# (the hub), so that nothing of it touches this machine's own network. Node
# i has the address 198.18.0.i/24 (the range set aside for test networks,
# RFC 2544) and listens for peers on port 4001 there; its gateway and API
# stay on its own loopback. Every node's repository empties its Bootstrap
# list unless the test gives one, and turns local discovery off unless
# LAB_DISCOVERY is true.
#
# The names carry this run's process id (zt<pid>-hub, zt<pid>-n<i>), so runs
# side by side do not meet; lab_sweep removes what runs whose process is gone
# left behind, and lab_cleanup, trapped on exit and on INT, TERM and HUP,
# removes everything this run made: its daemons first, then its namespaces
# (which take their veth ends and the bridge with them), then its files.
#
# Functions: lab_init <dir> <zavu tool>  (exits 77 when namespaces cannot be
# made), lab_node <i> [bootstrap address...], lab_repo <i>, lab_start <i>, lab_kill <i>
# [signal], lab_zavu <i> <args...>, lab_addr <i>, lab_id <i>, lab_wait <tries>
# <command...>, lab_delay <i> <ms> [jitter ms], lab_undelay <i>,
# lab_static_arp.

LAB_PREFIX="zt$$"
LAB_NODES=""
LAB_DIR=""
LAB_TOOL=""
LAB_DELAYED=""

lab_sweep() {
  for ns in $(ip netns list 2>/dev/null | sed -n 's/^\(zt[0-9]*-[a-z0-9]*\).*/\1/p'); do
    pid=${ns#zt}
    pid=${pid%%-*}
    if [ "$pid" != "$$" ] && ! kill -0 "$pid" 2>/dev/null; then ip netns del "$ns" 2>/dev/null; fi
  done
}

lab_cleanup() {
  for i in $LAB_NODES; do lab_kill "$i" KILL; done
  for i in $LAB_DELAYED; do lab_undelay "$i"; done
  for i in $LAB_NODES; do ip netns del "$LAB_PREFIX-n$i" 2>/dev/null; done
  ip netns del "$LAB_PREFIX-hub" 2>/dev/null
  [ -n "$LAB_DIR" ] && rm -rf "$LAB_DIR"
  LAB_NODES=""
}

lab_init() {
  LAB_DIR=$1
  LAB_TOOL=$2
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: network namespaces need root (this runs as uid $(id -u))"
    rm -rf "$LAB_DIR"
    exit 77
  fi
  if ! command -v ip >/dev/null 2>&1; then
    echo "SKIP: the ip tool (iproute2) is missing: scripts/install-deps installs it"
    rm -rf "$LAB_DIR"
    exit 77
  fi
  trap lab_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  lab_sweep
  if ! ip netns add "$LAB_PREFIX-hub" 2>"$LAB_DIR/netns.err"; then
    echo "SKIP: cannot make a network namespace: $(cat "$LAB_DIR/netns.err")"
    exit 77
  fi
  # ip netns exec also needs a mount namespace whose / it can make a slave
  # mount, which a chroot whose root is no mount point refuses.
  if ! ip netns exec "$LAB_PREFIX-hub" true 2>"$LAB_DIR/netns.err"; then
    echo "SKIP: cannot run a program in a network namespace: $(cat "$LAB_DIR/netns.err")"
    exit 77
  fi
  ip -n "$LAB_PREFIX-hub" link add br0 type bridge
  ip -n "$LAB_PREFIX-hub" link set br0 up
}

# lab_node <i> [bootstrap...]: namespace, link, address and repository of node i.
lab_node() {
  i=$1
  shift
  ns="$LAB_PREFIX-n$i"
  ip netns add "$ns"
  LAB_NODES="$LAB_NODES $i"
  ip -n "$LAB_PREFIX-hub" link add "v$i" type veth peer name eth0 netns "$ns"
  ip -n "$LAB_PREFIX-hub" link set "v$i" master br0 up
  ip -n "$ns" addr add "198.18.0.$i/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  root="$LAB_DIR/n$i"
  lab_repo "$i" || return 1
  list="["
  for b in "$@"; do list="$list\"$b\","; done
  list="${list%,}]"
  ZAVU_PATH="$root" "$LAB_TOOL" config --json Bootstrap "$list" &&
    ZAVU_PATH="$root" "$LAB_TOOL" config --json Addresses.Swarm "[\"/ip4/198.18.0.$i/tcp/4001\"]" &&
    ZAVU_PATH="$root" "$LAB_TOOL" config Addresses.Gateway /ip4/127.0.0.1/tcp/0 &&
    ZAVU_PATH="$root" "$LAB_TOOL" config Addresses.API /ip4/127.0.0.1/tcp/0 &&
    ZAVU_PATH="$root" "$LAB_TOOL" config --json Discovery.MDNS.Enabled "${LAB_DISCOVERY:-false}"
}

# lab_repo <i>: node i's repository alone, its peer id kept beside it.
lab_repo() {
  ZAVU_PATH="$LAB_DIR/n$1" "$LAB_TOOL" init --bits 1024 >/dev/null &&
    ZAVU_PATH="$LAB_DIR/n$1" "$LAB_TOOL" id --format='<id>' >"$LAB_DIR/n$1.id"
}

# lab_start <i>: node i's daemon, until it says it is ready (at most 30 s,
# ample for a loaded machine: a daemon that is ready sooner ends the wait).
lab_start() {
  root="$LAB_DIR/n$1"
  : >"$root.out"
  ZAVU_PATH="$root" ip netns exec "$LAB_PREFIX-n$1" "$LAB_TOOL" daemon >"$root.out" 2>>"$root.err" &
  lab_pid=$!
  echo "$lab_pid" >"$root.pid"
  lab_wait 300 lab_started "$root" "$lab_pid"
  grep -q '^daemon ready' "$root.out"
}
# lab_started <root> <pid>: the daemon said it is ready, or it ended.
lab_started() { grep -q '^daemon ready' "$1.out" || ! kill -0 "$2" 2>/dev/null; }

lab_kill() {
  root="$LAB_DIR/n$1"
  if [ -f "$root.pid" ]; then
    kill "-${2:-TERM}" "$(cat "$root.pid")" 2>/dev/null
    wait "$(cat "$root.pid")" 2>/dev/null
    rm -f "$root.pid"
  fi
}

# lab_zavu <i> <args...>: the tool on node i's repository, in its namespace.
lab_zavu() {
  i=$1
  shift
  ZAVU_PATH="$LAB_DIR/n$i" ip netns exec "$LAB_PREFIX-n$i" "$LAB_TOOL" "$@"
}

lab_id() { cat "$LAB_DIR/n$1.id"; }
lab_addr() { echo "/ip4/198.18.0.$1/tcp/4001/zavu/$(lab_id "$1")"; }

# lab_wait <tries> <command...>: runs the command every 0.1 s until it succeeds.
lab_wait() {
  tries=$1
  shift
  while [ "$tries" -gt 0 ]; do
    if "$@" 2>/dev/null; then return 0; fi
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# lab_delay <i> <ms> [jitter ms]: every frame on node i's link waits MS ms
# (MS - JITTER to MS + JITTER, uniformly), each way: a ping between node i
# and an undelayed node takes about 2 x MS more. The kernel may lack netem,
# so the delay is wirefilter's, in user space: node i's veth end leaves the
# bridge for a bridge of its own with the tap da<i>, which a vde_switch
# (acting as a hub) serves; wirefilter joins that switch to the tap db<i> on
# the lab's bridge. Both run in the hub and are stopped by lab_undelay, by
# lab_cleanup, or when this shell is gone (a watcher in wirefilter's session
# polls it), so a killed test leaves none behind. Returns non-zero when the
# link does not come up within 5 s.
lab_delay() {
  i=$1
  hub="$LAB_PREFIX-hub"
  d="$LAB_DIR/delay$i"
  filter="-d $2"
  [ "${3:-0}" -gt 0 ] && filter="$filter+$3"
  mkdir -p "$d" || return 1
  ip -n "$hub" tuntap add dev "da$i" mode tap &&
    ip -n "$hub" tuntap add dev "db$i" mode tap &&
    ip -n "$hub" link add "bd$i" type bridge || return 1
  LAB_DELAYED="$LAB_DELAYED $i"
  ip -n "$hub" link set "da$i" master "bd$i" &&
    ip -n "$hub" link set "db$i" master br0 &&
    ip -n "$hub" link set "bd$i" up &&
    ip -n "$hub" link set "da$i" up &&
    ip -n "$hub" link set "db$i" up || return 1
  ip netns exec "$hub" vde_switch --daemon --hub --tap "da$i" --sock "$d/switch" \
    --pidfile "$d/switch.pid" </dev/null >"$d/switch.log" 2>&1 || return 1
  lab_wait 50 test -S "$d/switch/ctl" && lab_wait 50 test -s "$d/switch.pid" || return 1
  # The session leader's pid is its process group: lab_undelay stops the
  # watcher, sleep and wirefilter together by it.
  ip netns exec "$hub" setsid -f sh -c 'echo $$ >"$1/filter.pid"
    (while kill -0 "$2" 2>/dev/null; do sleep 2; done
      kill "$3"; kill -TERM "-$$") &
    sleep infinity | wirefilter -v "$1/switch:tap://$4" $5' \
    lab-delay "$d" "$$" "$(cat "$d/switch.pid")" "db$i" "$filter" </dev/null >"$d/filter.log" 2>&1
  # A tap reports NO-CARRIER until a program holds it. The node's link
  # moves last, so that its connections see one short gap.
  lab_wait 50 lab_carrier "da$i" && lab_wait 50 lab_carrier "db$i" &&
    ip -n "$hub" link set "v$i" master "bd$i"
}
lab_carrier() { ip -n "$LAB_PREFIX-hub" link show "$1" | grep -q 'state UP'; }

# lab_undelay <i>: node i's link back on the lab's bridge without delay; its
# wirefilter and vde_switch stopped and waited for, their taps removed.
lab_undelay() {
  i=$1
  hub="$LAB_PREFIX-hub"
  d="$LAB_DIR/delay$i"
  ip -n "$hub" link set "v$i" master br0 2>/dev/null
  # vde_switch removes its pid file as it ends: each pid is read first.
  pids=""
  [ -s "$d/filter.pid" ] && pids="-$(cat "$d/filter.pid")"
  [ -s "$d/switch.pid" ] && pids="$pids $(cat "$d/switch.pid")"
  for p in $pids; do kill -TERM "$p" 2>/dev/null; done
  for p in $pids; do lab_wait 50 lab_gone "$p"; done
  rm -f "$d/filter.pid" "$d/switch.pid"
  ip -n "$hub" link del "da$i" 2>/dev/null
  ip -n "$hub" link del "db$i" 2>/dev/null
  ip -n "$hub" link del "bd$i" 2>/dev/null
  rest=""
  for j in $LAB_DELAYED; do [ "$j" = "$i" ] || rest="$rest $j"; done
  LAB_DELAYED=$rest
}
# lab_gone <pid or -process group>: nothing of it runs any more. A process
# that ended but is not yet reaped counts as gone (kill -0 still reaches it;
# orphans wait here for init, which may take seconds).
lab_gone() {
  case "$1" in
    -*) ! cat /proc/[0-9]*/stat 2>/dev/null |
          awk -v g="${1#-}" '{ sub(/^.*\) /, ""); if ($3 == g && $1 != "Z") found = 1 } END { exit !found }' ;;
    *) ! sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | grep -qv '^Z' ;;
  esac
}

# lab_static_arp: every node knows every other node's hardware address, so
# that no address resolution waits on a delayed link (nor floods one with
# broadcasts when many nodes start at once).
lab_static_arp() {
  for i in $LAB_NODES; do
    echo "$i $(ip -n "$LAB_PREFIX-n$i" -o link show eth0 | sed -n 's|.* link/ether \([0-9a-f:]*\) .*|\1|p')"
  done >"$LAB_DIR/macs"
  for i in $LAB_NODES; do
    awk -v me="$i" '$1 != me { print "neigh replace 198.18.0." $1 " lladdr " $2 " dev eth0 nud permanent" }' \
      "$LAB_DIR/macs" >"$LAB_DIR/arp"
    ip -n "$LAB_PREFIX-n$i" -batch "$LAB_DIR/arp" || return 1
  done
}
