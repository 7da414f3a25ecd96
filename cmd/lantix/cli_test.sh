#!/usr/bin/env bash
# The lantix command line as a user meets it: a misspelt or missing command is named
# and the commands that exist are listed; help texts say what a command reads from
# the environment. Usage: cli_test.sh path/to/lantix
set -uo pipefail
lantix=${1:?usage: cli_test.sh path/to/lantix}
failures=0
check() {  # check NAME WANT_STATUS PATTERN... -- ARGS...
  local name=$1 want=$2; shift 2
  local patterns=()
  while [ "$1" != "--" ]; do patterns+=("$1"); shift; done
  shift
  local out rc
  out=$("$lantix" "$@" 2>&1); rc=$?
  if [ "$rc" != "$want" ]; then echo "FAIL $name: status $rc, want $want"; echo "$out"; failures=$((failures + 1)); return; fi
  for p in "${patterns[@]}"; do
    if ! grep -qF -- "$p" <<<"$out"; then echo "FAIL $name: output lacks \"$p\""; echo "$out"; failures=$((failures + 1)); return; fi
  done
  if grep -qF "A subcommand is required" <<<"$out"; then echo "FAIL $name: says a subcommand is required"; failures=$((failures + 1)); return; fi
  echo "ok $name"
}
check "misspelt command" 1 'unknown command "foo"' "Commands:" "  migrate" "  engine" "  collector" -- foo
check "command not built" 1 'unknown command "frobnicate"' "  migrate" -- frobnicate --config x.yaml
check "no command" 1 "a command is required" "  migrate" "  engine" --
check "option before the command" 0 "Usage:" -- --help
check "migrate help names the password variable" 0 "LANTIX_ADMIN_PASSWORD" "--db-url" -- migrate --help
check "known command still parses" 1 "--db-url is required" -- migrate
[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all command line checks passed"
