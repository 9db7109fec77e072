# Sourced by the namespace tests after harness.sh: a standard multicast DNS
# browser in one of the lab's namespaces. avahi-browse asks avahi-daemon
# over D-Bus, so avahi_start runs, in namespace <ns>, a message bus of its
# own (its socket under the lab's directory, so no bus of this machine is
# used) and an avahi-daemon on that bus, which speaks on the namespace's
# eth0 alone, publishes nothing of its own and keeps its pid file and socket
# in a /run of its own (a tmpfs in the mount namespace ip netns exec makes).
# Both are killed by avahi_stop, which lab_cleanup's trap must call first:
# AVAHI_PIDS lists them.
#
# Functions: avahi_check (exits 77 without the programs), avahi_start <ns>,
# avahi_browse <ns> <service type>, avahi_stop. With AVAHI_IPV6=yes the
# daemon speaks IPv6 too.

AVAHI_PIDS=""
AVAHI_DIR=""

avahi_check() {
  for p in avahi-daemon avahi-browse dbus-daemon; do
    if ! command -v "$p" >/dev/null 2>&1; then
      echo "SKIP: $p is missing: scripts/install-deps installs avahi-utils, avahi-daemon and dbus-daemon"
      exit 77
    fi
  done
}

avahi_start() {
  ns=$1
  AVAHI_DIR="$LAB_DIR/avahi"
  mkdir -p "$AVAHI_DIR"
  cat >"$AVAHI_DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$AVAHI_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  cat >"$AVAHI_DIR/avahi-daemon.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=${AVAHI_IPV6:-no}
allow-interfaces=eth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
disable-user-service-publishing=yes
[reflector]
enable-reflector=no
CONF
  ip netns exec "$ns" dbus-daemon --config-file="$AVAHI_DIR/bus.conf" --nofork --nopidfile \
    >"$AVAHI_DIR/bus.out" 2>&1 &
  AVAHI_PIDS="$!"
  lab_wait 50 test -S "$AVAHI_DIR/bus" || { echo "the message bus did not start: $(cat "$AVAHI_DIR/bus.out")"; return 1; }
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$AVAHI_DIR/bus" ip netns exec "$ns" sh -c \
    'mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon &&
     exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$1"' avahi "$AVAHI_DIR/avahi-daemon.conf" \
    >"$AVAHI_DIR/avahi.out" 2>&1 &
  AVAHI_PIDS="$AVAHI_PIDS $!"
  lab_wait 100 grep -q "Server startup complete" "$AVAHI_DIR/avahi.out" ||
    { echo "avahi-daemon did not start: $(cat "$AVAHI_DIR/avahi.out")"; return 1; }
}

# avahi_browse <ns> <type>: every service of the type, resolved, one line each
# (avahi-browse -rpt: "=;eth0;IPv4;<instance>;<type>;local;<host>;<address>;<port>;<txt>",
# IPv6 for what it saw over IPv6).
avahi_browse() {
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$AVAHI_DIR/bus" ip netns exec "$1" timeout 20 avahi-browse -rpt "$2"
}

avahi_stop() {
  for p in $AVAHI_PIDS; do kill "$p" 2>/dev/null; done
  for p in $AVAHI_PIDS; do wait "$p" 2>/dev/null; done
  AVAHI_PIDS=""
}
