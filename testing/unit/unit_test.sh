#!/bin/bash
# The service manager's systemd unit under a real systemd: a container
# booted on an overlay of this machine's root, with a network of its own,
# the unit enabled in it over a service of the test program. In the
# container a checking unit, ordered after the manager's, looks at what an
# operator would: the unit active with its boot's status line, the service
# in the unit's control group, a killed service restarted with event 7031,
# the services outliving a killed manager that systemd starts again, a
# restart due when the manager is killed made by the next one on time, a
# reload that keeps the service's process, a
# start from another unit run by the manager, and a stop that stops the
# service. The container then powers itself off; its findings are compared
# here. Skipped (status 77), with the reason, where no container can boot.
# The build tree is bound into the container at its own path: the
# container's /tmp is a new, empty one, and a tree there would be hidden.
#   unit_test.sh SOURCE_DIR BUILD_DIR TAVROCTL SERVICE_TESTAPP
set -u
source_dir=$1
build_dir=$2
tavroctl=$3
app=$4

. "$(dirname "$0")/container.sh"
container_prerequisites

container_work unit
container_root

# Root's platform state new and empty.
rm -rf "$root/var/lib/tavro-platform"
export TAVRO_PLATFORM_DIR=$root/var/lib/tavro-platform
key='HKLM\SYSTEM\CurrentControlSet\Services\Svc'
{
    "$tavroctl" set "$key" Type REG_DWORD 16 &&
        "$tavroctl" set "$key" Start REG_DWORD 2 &&
        "$tavroctl" set "$key" ImagePath REG_EXPAND_SZ "\"$app\" shutdown" &&
        "$tavroctl" failure Svc reset= 3600 actions= restart/0
} 2> /dev/null || exit 1
unset TAVRO_PLATFORM_DIR

units=$root/etc/systemd/system
sed -e "s|@TAVRO_UNIT_TAVROCTL@|$tavroctl|" -e 's|@TAVRO_UNIT_ORDER@||' \
    -e 's|@TAVRO_UNIT_TARGET@|multi-user.target|' -e 's|@TAVRO_UNIT_[A-Z]*@||' \
    "$source_dir/platform/tavroctl/tavro-platform.service.in" > "$units/tavro-platform.service"
cat > "$units/tavro-unit-check.service" << UNIT
[Unit]
Wants=tavro-platform.service
After=tavro-platform.service
[Service]
Type=oneshot
ExecStart=/bin/bash /tavro-unit-check.sh
UNIT
mkdir -p "$units/multi-user.target.wants"
for unit in tavro-platform.service tavro-unit-check.service; do
    ln -sf "/etc/systemd/system/$unit" "$units/multi-user.target.wants/$unit"
done

cat > "$root/tavro-unit-check.sh" << CHECK
#!/bin/bash
out=/tavro-unit-result
say() { echo "\$*" >> \$out; }
# Polls its command every 100 ms for at most 20 s.
within() { for _ in \$(seq 200); do eval "\$1" && return 0; sleep 0.1; done; return 1; }
pid() { $tavroctl query Svc | sed -n 's/^pid: //p'; }
runs() { $tavroctl query Svc | grep -q '^state: RUNNING'; }
main() { systemctl show -p MainPID --value tavro-platform; }
say "active: \$(systemctl is-active tavro-platform)"
say "status: \$(systemctl show -p StatusText --value tavro-platform)"
within runs || say "the service does not run"
first=\$(pid)
say "in the unit: \$(grep -q '/tavro-platform.service\$' /proc/\$first/cgroup && echo yes)"
kill -KILL "\$first"
within '[ "\$(pid)" != "\$first" ] && runs' || say "the service was not restarted"
say "7031 events: \$(grep -c \$'\\t7031\\t' /var/lib/tavro-platform/eventlog/Application.log)"
second=\$(pid)
manager=\$(main)
kill -KILL "\$manager"
within '[ "\$(main)" != "\$manager" ] && [ "\$(main)" != 0 ] && [ "\$(systemctl is-active tavro-platform)" = active ]' ||
    say "the manager was not started again"
say "the service ran on: \$([ "\$(pid)" = "\$second" ] && runs && echo yes)"
# The manager killed in a restart's delay: the next one makes the restart
# when it is due, not before, not forgotten.
$tavroctl failure Svc reset= 3600 actions= restart/6000
killed=\$(date +%s%N)
kill -KILL "\$second"
within '$tavroctl query Svc | grep -q "^recovery: restart due"' || say "no restart was announced"
kill -KILL "\$(main)"
within '[ "\$(pid)" != "\$second" ] && runs' || within '[ "\$(pid)" != "\$second" ] && runs' ||
    say "the next manager did not restart the service"
waited=\$(( (\$(date +%s%N) - killed) / 1000000 ))
say "restarted on time: \$([ "\$waited" -ge 6000 ] && [ "\$waited" -lt 20000 ] && echo yes || echo "no, after \$waited ms")"
# The reload takes in the installed build with the service running on.
third=\$(pid)
manager=\$(main)
systemctl reload tavro-platform
# The reload's command only signals the manager, so systemctl may return
# before the manager has begun: the build it executes is known by the
# handover in the environment it started with. The checks below are made
# once that build serves and has taken the service in.
taken() { grep -qz '^TAVRO_MANAGER_HANDOVER=' /proc/\$manager/environ; }
within 'taken && [ "\$(systemctl is-active tavro-platform)" = active ] && $tavroctl query Svc | grep -q "^manager: serves" && runs' ||
    say "the manager does not serve after the reload"
say "reloaded in place: \$([ "\$(main)" = "\$manager" ] && [ "\$(pid)" = "\$third" ] && runs && echo yes)"
$tavroctl shutdown > /dev/null
$tavroctl boot > /dev/null
within runs || say "the service did not start again"
say "started from another unit, in the unit: \$(grep -q '/tavro-platform.service\$' /proc/\$(pid)/cgroup && echo yes)"
systemctl stop tavro-platform
say "after the stop: \$($tavroctl query Svc | sed -n 's/^state: //p')"
# A service started while no manager serves runs where its starter does
# (this unit); the next manager supervises it and names it once.
$tavroctl boot > /dev/null
within runs || say "the service did not start without the manager"
systemctl start tavro-platform
outside() { journalctl -u tavro-platform -o cat | grep -c 'Svc: its process [0-9]* runs outside the manager'; }
within '[ "\$(outside)" -ge 1 ]'
sleep 1
say "started outside the unit, named: \$(outside)"
systemctl stop tavro-platform
say done
systemctl poweroff --no-block
CHECK

timeout 150 systemd-nspawn --quiet --register=no --keep-unit --link-journal=no \
    --private-network --bind-ro="$build_dir" -D "$root" --boot > "$work/console" 2>&1 &
container=$!
wait "$container"
status=$?
container=
expected='active: active
status: 1 of 1 automatic services running
in the unit: yes
7031 events: 1
the service ran on: yes
restarted on time: yes
reloaded in place: yes
started from another unit, in the unit: yes
after the stop: STOPPED (1)
started outside the unit, named: 1
done'
found=$(cat "$root/tavro-unit-result" 2> /dev/null)
if [ "$found" != "$expected" ]; then
    echo "the container (status $status) found:"
    echo "$found"
    echo "--- expected:"
    echo "$expected"
    echo "--- its console, last lines:"
    tail -40 "$work/console"
    exit 1
fi
echo "ok: the unit under systemd"
