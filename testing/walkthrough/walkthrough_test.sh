#!/usr/bin/env bash
# The README's road from installation to a first service request, run as an
# operator runs it:
#   walkthrough_test.sh SOURCE_DIR BUILD_DIR DIRECTOR_JAR SRASERVER plain|sanitized [PREFIX]
# PREFIX "odd" lays the tree out below a folder whose name holds a blank, a
# $, a backquote, both quotes and UTF-8; the default, below
# "opt". The section's blocks (each ```sh block after a "<!-- walkthrough: STEP -->"
# line) run in order in one bash, which stops at the first command that
# fails, in a temporary prefix with a platform state of its own. The
# variables block is the test's own: the README's names, the test's values.
# The test plays the outside world: the director is the test director, the
# support node a service-request server on a loopback port. Between steps
# it waits for what the operator waits for (the director up, its request
# sent, the stop done), and it checks what each step printed and left.
# Exit 0 when every check passes; 77 (skipped) in a sanitizer build.
set -uo pipefail

source_dir=$1
build=$2
director_jar=$3
sraserver=$4
if [ "${5:-plain}" = sanitized ]; then
    echo "skipped: a plain Java VM cannot load libraries built with the address sanitizer"
    exit 77
fi

steps=(variables install director settings routes service start status request stop remove)
top=$(mktemp -d /tmp/tavro-walkthrough-XXXXXX) || exit 1
folder=opt
[ "${6:-}" = odd ] && folder=$'a b $HOME `id` "q" it\'s \xc3\xbc\xe6\x97\xa5'
tree=$top/$folder/vantrix
server_pid=
failures=0

ctl() { "$tree/bin/tavroctl" "$@"; }

cleanup() {
    local pid
    pid=$(awk '{print $2}' "$tree/specific/tavro/data/tavro.stat" 2>/dev/null)
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    "$tree/bin/TavroService" -u >/dev/null 2>&1
    rm -rf "$top"
}
trap cleanup EXIT

check() {  # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Waits for COMMAND to succeed, for at most SECONDS: a bound against a hang,
# generous for a busy machine.
wait_for() {  # wait_for SECONDS COMMAND...
    local until=$((SECONDS + $1))
    shift
    while ((SECONDS < until)); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

# The README's blocks of the section, each as "@@block STEP", its lines and
# "@@end".
readme_blocks() {
    awk '
        /^<!-- walkthrough: [a-z]+ -->$/ { step = $3; next }
        step != "" && /^```sh$/ { print "@@block " step; inside = 1; next }
        inside && /^```$/ { print "@@end"; inside = 0; step = ""; next }
        inside { print }
    ' "$source_dir/README.md"
}

blocks=$top/blocks
mkdir -p "$top"
readme_blocks >"$blocks"
found=$(sed -n 's/^@@block //p' "$blocks" | tr '\n' ' ')
if [ "$found" != "${steps[*]} " ]; then
    echo "FAILED: the README's walkthrough steps are: ${found:-none}; the test knows: ${steps[*]}"
    exit 1
fi

# The outside world: the shared key, the support node with its own tree and
# platform state, and the test director.
umask 077
mkdir -p "$top/support/data" "$top/support/Keys" "$top/support/out" "$top/support/logs"
echo "walkthrough shared secret" >"$top/md5.key"
cp "$top/md5.key" "$top/support/Keys/MD5-CLI-SRV"
: >"$top/support/data/jex_route_map.dat"
: >"$top/support/data/jex_obligation_map.dat"
echo "allow cli * * * * * * walkthrough" >"$top/support/data/jex_remote_auth.dat"
TAVRO_PLATFORM_DIR=$top/support-state SRASERVER_FIRST_RECORD_SECONDS=60 \
    SRASERVER_READ_TIMEOUT=120 SRASERVER_IDLE_SECONDS=300 "$sraserver" "$top/support" \
    "$top/support/out" 0 >"$top/server.out" 2>"$top/server.err" &
server_pid=$!
wait_for 60 grep -q '^port ' "$top/server.out" || {
    echo "FAILED: the support node did not start: $(cat "$top/server.err")"
    exit 1
}
port=$(sed -n 's/^port //p' "$top/server.out")

declare -A values=(
    [BUILD]=$build [TREE]=$tree [DIRECTOR_JAR]=$director_jar
    [LOCAL_DOMAIN]=cli [LOCAL_NODE]=cnode [SUPPORT_DOMAIN]=srv [SUPPORT_NODE]=snode
    [SUPPORT_HOST]=127.0.0.1 [SUPPORT_PORT]=$port [SHARED_KEY]=$top/md5.key
)
names=$(awk '$0 == "@@block variables" { on = 1; next } on && $0 == "@@end" { exit }
             on { sub(/=.*/, ""); print }' "$blocks" | sort | tr '\n' ' ')
known=$(printf '%s\n' "${!values[@]}" | sort | tr '\n' ' ')
if [ "$names" != "$known" ]; then
    echo "FAILED: the README's variables are: $names; the test gives: $known"
    exit 1
fi

# What the test waits for between the steps, as the operator does.
{
declare -f wait_for
cat <<'HOOKS'
director_up() { grep -q '^SYSTEM_UP ' "$TREE/specific/tavro/data/tavro.stat" 2>/dev/null; }
request_sent() { grep -q '^call sendJEXParcel ' "$TAVRO_DIRECTOR_RECORD" 2>/dev/null; }
stopped() { "$TREE/bin/tavroctl" query Tavro_Service | grep -q '^state: STOPPED'; }
before_status() { wait_for 180 director_up || echo "the director did not come up" >&2; }
before_request() { wait_for 180 request_sent || echo "the director sent no request" >&2; }
# The state the stop ended in, among the stop's own output.
after_stop() {
    wait_for 180 stopped || echo "the service did not stop" >&2
    echo "@@after the stop: $("$TREE/bin/tavroctl" query Tavro_Service | sed -n 's/^state: //p')"
}
HOOKS
} >"$top/hooks.sh"

# The script: the test's variables, then each block between markers.
script=$top/walkthrough.sh
{
    echo "set -euo pipefail"
    echo "source \"$top/hooks.sh\""
    for name in "${!values[@]}"; do printf '%s=%q\n' "$name" "${values[$name]}"; done
    awk '
        /^@@block / { step = $2
            if (step != "variables") {
                print "declare -F before_" step " >/dev/null && before_" step
                print "echo @@step " step "; echo @@step " step " >&2"
            }
            next }
        $0 == "@@end" { if (step != "variables")
                            print "declare -F after_" step " >/dev/null && after_" step " || true"
                        next }
        step != "variables" { print }
    ' "$blocks"
} >"$script"

# The machine's platform state, there before the operator starts (a new
# one would be said on standard error).
mkdir -m 0700 "$top/state"
export TAVRO_PLATFORM_DIR=$top/state
export TAVRO_DIRECTOR_RECORD=$top/director.record
export TAVRO_DIRECTOR_PARCEL=operator@example.com
# The operator's shell and what it starts (the director's Java VM among
# them) run under a Turkish locale where localedef can make one, in which
# the upper case of "i" is not "I": the names the steps give keep ASCII case.
locale_env=()
mkdir "$top/locale"
localedef -i tr_TR -f UTF-8 "$top/locale/tr_TR.UTF-8" >/dev/null 2>&1
if [ -f "$top/locale/tr_TR.UTF-8/LC_CTYPE" ]; then
    locale_env=(LOCPATH="$top/locale" LC_ALL=tr_TR.UTF-8)
else
    echo "note: no Turkish locale here; the steps run in the C locale"
fi
# Within the test's own bound, well inside ctest's: a run that hangs is
# ended here, so that the cleanup still runs and leaves no service behind.
timeout 500 env "${locale_env[@]}" bash "$script" >"$top/out" 2>"$top/err"
status=$?

# What each step printed: step_output STEP [out|err].
step_output() {
    awk -v want="@@step $1" '/^@@step / { on = ($0 == want); next } on' "$top/${2:-out}"
}

check "every step ran and succeeded (status $status; $(tail -3 "$top/err"))" test "$status" = 0
check "the tree's home is the install prefix" test -x "$tree/bin/tavroctl"
expected_settings='"Local.Domain"=REG_MULTI_SZ:"cli"
"Local.Node"=REG_MULTI_SZ:"cnode"
"Remote.Domain"=REG_SZ:"srv"
"Remote.Node"=REG_SZ:"snode"'
check "the settings are listed as set ($(step_output settings))" \
    test "$(step_output settings)" = "$expected_settings"
status_out=$(step_output status)
check "the service runs ($status_out)" grep -q '^state: RUNNING (4)$' <<<"$status_out"
check "the service's process is named" grep -Eq '^pid: [1-9][0-9]*$' <<<"$status_out"
check "tavrostat reports the director running" grep -q '^tavrostat: status 3$' <<<"$status_out"
check "the director's service request was accepted ($(cat "$top/director.record" 2>/dev/null))" \
    grep -q '^call sendJEXParcel 0$' "$top/director.record"
check "the support node issued its number" grep -q '^issued SR-1$' "$top/server.out"
check "the history log holds the request" grep -q 'Current-Role:' <<<"$(step_output request)"
stop_out=$(step_output stop)
check "the stop was under way or done when -stop returned ($stop_out)" \
    grep -Eq '^state: (STOP_PENDING \(3\)|STOPPED \(1\))$' <<<"$stop_out"
check "the service stopped" grep -q '^@@after the stop: STOPPED (1)$' <<<"$stop_out"
check "the service is removed" \
    test "$(ctl query Tavro_Service 2>&1)" = "tavroctl: Tavro_Service: The service is not installed."
check "no control socket is left" test -z "$(find "$top/state/services" -name '*.sock' 2>/dev/null)"
# The terminal holds nothing that reads as a failure: standard error holds
# nothing but the step marks.
noise=$(grep -v '^@@step ' "$top/err")
check "nothing on standard error ($noise)" test -z "$noise"

echo "checks done: $failures failed"
[ "$failures" = 0 ]
