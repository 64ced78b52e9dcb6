#!/usr/bin/env bash
# run.sh as a developer meets it: without a command it lists its commands
# (status 0), with one it does not know it says so and lists them on
# standard error (status 2), and README.md describes every command it lists.
#   check_run_script.sh SOURCE_DIR
set -uo pipefail
root=$1
failures=0
check() {  # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

out=$(bash "$root/run.sh" 2>&1)
status=$?
check "without a command: status 0 ($status)" test "$status" = 0
commands=$(sed -n 's/^  \([a-z]\+\)  .*/\1/p' <<<"$out")
check "without a command: the commands are listed ($out)" test -n "$commands"

err=$(bash "$root/run.sh" no-such-command 2>&1 >/dev/null)
status=$?
check "an unknown command: status 2 ($status)" test "$status" = 2
check "an unknown command is named ($err)" grep -q 'unknown command "no-such-command"' <<<"$err"

for command in $commands; do
    check "run.sh $command is listed for an unknown command" grep -q "^  $command  " <<<"$err"
    check "README.md describes ./run.sh $command" grep -q "\./run\.sh $command\b" "$root/README.md"
done

echo "checks done: $failures failed"
[ "$failures" = 0 ]
