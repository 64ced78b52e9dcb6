#!/usr/bin/env bash
# README's "Operating a supervised service", run as written: each ```sh
# block after a "<!-- operator: NAME -->" line, in order, in a tree
# installed from this build into a temporary prefix, with a platform state,
# a home and an earlier state of the test's own. The variables block is the
# test's own (the README's names, the test's values); systemctl is a
# stand-in on PATH that records what it was asked (the unit's own steps are
# the container tests'). The test checks what each block printed and left.
#   operator_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build=$2
blocks=(variables environment events keyprobe merge userlogrotate removal)
top=$(mktemp -d /tmp/tavro-operator-XXXXXX) || exit 1
trap 'rm -rf -- "$top"' EXIT
failures=0
check() { # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

export TREE=$top/opt/vantrix STATE=$top/state LOGROTATE_FILE=$top/etc/logrotate.d/tavro
export OLD_STATE=$top/old HOME=$top/home TAVRO_PLATFORM_DIR=$top/state
unset XDG_CONFIG_HOME XDG_STATE_HOME
mkdir -p "$HOME" "$top/bin" "$top/etc/logrotate.d"
mkdir -m 0700 "$STATE" "$OLD_STATE"
cat >"$top/bin/systemctl" <<STUB
#!/bin/sh
echo "\$*" >>"$top/systemctl.calls"
STUB
chmod 0755 "$top/bin/systemctl"
export PATH=$top/bin:$PATH

cmake --install "$build" --prefix "$TREE" >/dev/null || exit 1
cp "$TREE/share/logrotate/tavro" "$LOGROTATE_FILE"
ctl() { "$TREE/bin/tavroctl" "$@"; }
# The service installed, and an earlier state with a setting and a
# service's record of its own.
"$TREE/bin/TavroService" -i >/dev/null || exit 1
printf '%s\tTavro_Service\tError\t106\tThe service received an unsupported request.\n' \
    "$(date '+%F %T')" >>"$STATE/eventlog/Application.log"
TAVRO_PLATFORM_DIR=$OLD_STATE ctl set 'HKLM\SOFTWARE\Earlier' Kept REG_SZ yes 2>/dev/null || exit 1
TAVRO_PLATFORM_DIR=$OLD_STATE ctl set 'HKLM\SYSTEM\CurrentControlSet\Services\Earlier' Start \
    REG_DWORD 2 || exit 1

# Each block as "@@block NAME", its lines and "@@end".
awk '
    /^<!-- operator: [a-z]+ -->$/ { name = $3; next }
    name != "" && /^```sh$/ { print "@@block " name; inside = 1; next }
    inside && /^```$/ { print "@@end"; inside = 0; name = ""; next }
    inside { print }
' "$source_dir/README.md" >"$top/blocks"
found=$(sed -n 's/^@@block //p' "$top/blocks" | tr '\n' ' ')
check "the section's blocks are ${blocks[*]}" [ "$found" = "${blocks[*]} " ]
block() { awk -v name="$1" '$0 == "@@block " name { on = 1; next } /^@@end$/ { on = 0 } on' "$top/blocks"; }
run() { # run NAME: the block in a bash that stops at its first failure
    bash -e -o pipefail -c "$(block "$1")" >"$top/$1.out" 2>"$top/$1.err"
}

check "the variables block names TREE, STATE and LOGROTATE_FILE" \
    [ "$(block variables | cut -d= -f1 | tr '\n' ' ')" = "TREE STATE LOGROTATE_FILE " ]
check "environment: runs" run environment
check "environment: the service's own" \
    [ "$(cat "$top/environment.out")" = "$(printf 'LANG=C.UTF-8\nTZ=UTC')" ]
check "events: runs" run events
check "events: the install's event is shown" grep -q $'\t100\t' "$top/events.out"
check "events: no event 106" eval "! grep -q \$'\\t106\\t' '$top/events.out'"
check "keyprobe: runs" run keyprobe
check "keyprobe: the value of the key with a space" [ "$(cat "$top/keyprobe.out")" = /opt/ulva ]
check "merge: runs" run merge
check "merge: the earlier setting is in the state in use" \
    [ "$(ctl get 'HKLM\SOFTWARE\Earlier' Kept)" = yes ]
check "merge: the earlier service's record is not" \
    eval "! ctl list 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\Earlier' 2>/dev/null"
check "userlogrotate: runs" run userlogrotate
check "userlogrotate: its status file" [ -s "$HOME/.local/state/tavro-logrotate.status" ]
check "userlogrotate: the user's state in the copy" \
    grep -q "$HOME/.local/state/tavro-platform" "$HOME/.config/tavro/logrotate"
check "removal: runs" run removal
check "removal: the unit disabled and stopped" \
    [ "$(cat "$top/systemctl.calls")" = "disable --now tavro-platform.service" ]
check "removal: the tree, the state and the logrotate file are gone" \
    eval "[ ! -e '$TREE' ] && [ ! -e '$STATE' ] && [ ! -e '$LOGROTATE_FILE' ]"
for name in "${blocks[@]}"; do
    if [ -s "$top/$name.err" ] && [ $failures -gt 0 ]; then
        echo "--- $name wrote on standard error:"
        cat "$top/$name.err"
    fi
done
[ $failures = 0 ]
