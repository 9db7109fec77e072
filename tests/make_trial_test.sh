#!/bin/sh
# Tests the recipes of `make run` and `make serve` against a stand-in for the
# zavu tool (nothing is built): run ends with a line that, pasted into a
# shell, points it at the trial node; serve prints the sample directory's URL
# and fails, saying how to move the ports, when the daemon cannot start.
# Usage: make_trial_test.sh <source tree>
set -u
src=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
. "$(dirname "$0")/script_expect.sh"

# The stand-in: init makes the root's config, add prints what it added (the
# CID alone with -Q), daemon says where the gateway listens and ends with the
# status in $dir/status.
cat >"$dir/zavu" <<END
#!/bin/sh
case \$1 in
  init) mkdir -p "\$ZAVU_PATH" && : >"\$ZAVU_PATH/config" ;;
  add) case " \$* " in *" -Q "*) echo QmStandIn ;; *) echo "added QmStandIn sample" ;; esac ;;
  daemon) echo "gateway listening on http://127.0.0.1:9"; exit \$(cat "$dir/status") ;;
esac
END
chmod +x "$dir/zavu"

# trial <target>: the target's recipe on the stand-in, output in $dir/out.
trial() {
  env -u ZAVU_PATH make -s -C "$src" "$1" ZAVU_BUILD= ZAVU="$dir/zavu" \
    TRIAL_ROOT="$dir/root" SAMPLE_DIR="$dir/sample" >"$dir/out" 2>&1
}

trial run
expect_result pass $? "$dir/out" "export ZAVU_PATH=" "run"
# The last export line, pasted into a shell, names the trial root.
line=$(grep '^export ZAVU_PATH=' "$dir/out" | tail -n 1)
pasted=$(env -u ZAVU_PATH sh -c "$line"' && printf %s "$ZAVU_PATH"')
if [ "$pasted" != "$dir/root" ]; then
  echo "FAIL: run: the pasted line '$line' sets ZAVU_PATH to '$pasted', not '$dir/root'" >&2
  failures=$((failures + 1))
fi

echo 0 >"$dir/status"
trial serve
expect_result pass $? "$dir/out" "the sample directory: http://127.0.0.1:9/zavu/QmStandIn/" "serve"

echo 1 >"$dir/status"
trial serve
expect_result fail $? "$dir/out" "config Addresses.Gateway /ip4/127.0.0.1/tcp/" \
  "serve, the daemon cannot listen"
expect_result fail 1 "$dir/out" "the daemon ended with status 1" "serve, the daemon cannot listen"

[ $failures -eq 0 ]
