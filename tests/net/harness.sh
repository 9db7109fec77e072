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
# <command...>.

LAB_PREFIX="zt$$"
LAB_NODES=""
LAB_DIR=""
LAB_TOOL=""

lab_sweep() {
  for ns in $(ip netns list 2>/dev/null | sed -n 's/^\(zt[0-9]*-[a-z0-9]*\).*/\1/p'); do
    pid=${ns#zt}
    pid=${pid%%-*}
    if [ "$pid" != "$$" ] && ! kill -0 "$pid" 2>/dev/null; then ip netns del "$ns" 2>/dev/null; fi
  done
}

lab_cleanup() {
  for i in $LAB_NODES; do lab_kill "$i" KILL; done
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

# lab_start <i>: node i's daemon, until it says it is ready (at most 10 s).
lab_start() {
  root="$LAB_DIR/n$1"
  : >"$root.out"
  ZAVU_PATH="$root" ip netns exec "$LAB_PREFIX-n$1" "$LAB_TOOL" daemon >"$root.out" 2>>"$root.err" &
  echo $! >"$root.pid"
  lab_wait 100 grep -q '^daemon ready' "$root.out"
}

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
