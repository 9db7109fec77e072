# Sourced by the shell tests: expect_result checks one run's status and
# output, and fail says what is wrong; both count it in $failures, which
# ends the test.
failures=0

# fail <what is wrong>
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_result <pass|fail> <status> <output file> <text the output must hold> <case>
expect_result() {
  case "$1:$2" in
    pass:0 | fail:[1-9]*) ;;
    *)
      echo "FAIL: $5: ended with status $2, expected to $1" >&2
      failures=$((failures + 1))
      ;;
  esac
  if ! grep -qF -- "$4" "$3"; then
    echo "FAIL: $5: the output lacks '$4':" >&2
    cat "$3" >&2
    failures=$((failures + 1))
  fi
}
