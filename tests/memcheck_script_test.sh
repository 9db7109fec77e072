#!/bin/sh
# Tests scripts/memcheck against a stand-in for Valgrind that writes a given
# log and ends with a given status: a clean run passes; a run whose log does
# not show a clean run fails and prints that log.
# Usage: memcheck_script_test.sh <scripts/memcheck>
set -u
memcheck=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
. "$(dirname "$0")/script_expect.sh"

# The stand-in copies $dir/log to the file named by --log-file= and exits
# with the status in $dir/status.
cat >"$dir/valgrind" <<END
#!/bin/sh
for arg; do case \$arg in --log-file=*) cp "$dir/log" "\${arg#--log-file=}";; esac; done
exit \$(cat "$dir/status")
END
chmod +x "$dir/valgrind"

# fake_valgrind <status> <log line>...: what the stand-in does next.
fake_valgrind() {
  echo "$1" >"$dir/status"
  shift
  printf '%s\n' "$@" >"$dir/log"
}

# expect <pass|fail> <text the output must hold> <case>
expect() {
  "$memcheck" "$dir/valgrind" /bin/true >"$dir/out" 2>&1
  expect_result "$1" $? "$dir/out" "$2" "$3"
}

fake_valgrind 1 "==1== All heap blocks were freed -- no leaks are possible" \
  "==1== ERROR SUMMARY: 0 errors from 0 contexts (suppressed: 0 from 0)"
expect pass "ERROR SUMMARY: 0 errors" "a clean run"

fake_valgrind 1 "==1== Valgrind: debuginfo reader: Possibly corrupted debuginfo file." \
  "==1== Valgrind: I can't recover.  Giving up.  Sorry."
expect fail "Giving up" "Valgrind gives up, ending with the driver's own status"

fake_valgrind 99 "==1== Invalid read of size 4" "==1== ERROR SUMMARY: 1 errors from 1 contexts"
expect fail "Invalid read of size 4" "memcheck reports an error"

fake_valgrind 139 "==1== Process terminating with default action of signal 11 (SIGSEGV)"
expect fail "signal 11" "the driver crashes"

[ $failures -eq 0 ]
