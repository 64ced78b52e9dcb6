#!/bin/bash
# The checking unit's steps in the container that package_test.sh boots:
# each line it writes to /tavro-package-result is compared there. V1, V2
# and V0 name the package and its later and earlier versions, TAVROCTL the
# build's own tavroctl (the installed one comes and goes).
out=/tavro-package-result
tree=/opt/tavro/vantrix
unit=tavro-platform.service
services='HKLM\SYSTEM\CurrentControlSet\Services'
export DEBIAN_FRONTEND=noninteractive TAVRO_PLATFORM_DIR=/var/lib/tavro-platform
say() { echo "$*" >> $out; }
yes_if() { if "$@"; then echo yes; else echo no; fi; }
# Polls its command every 100 ms for at most 30 s.
within() { for _ in $(seq 300); do eval "$1" && return 0; sleep 0.1; done; return 1; }
# apt as an operator runs it; what it said is kept for the comparison.
step=0
apt_run() {
    step=$((step + 1))
    apt-get -y "$@" > "/tavro-apt-$step.log" 2>&1 || echo "apt-get $* failed" >> "/tavro-apt-$step.log"
}
said() { grep -q -- "$1" "/tavro-apt-$step.log"; }
query() { "$TAVROCTL" query "$1" 2> /dev/null; }
pid() { query "$1" | sed -n 's/^pid: //p'; }
runs() { query "$1" | grep -q '^state: RUNNING'; }
in_unit() { runs "$1" && grep -q "/$unit\$" "/proc/$(pid "$1")/cgroup"; }
alive() { [ -n "$1" ] && [ "$1" != 0 ] && kill -0 "$1" 2> /dev/null; }
main_exe() { readlink "/proc/$(systemctl show -p MainPID --value $unit)/exe"; }
# A demand service started as an operator may: made automatic for one boot
# step (through the manager where one runs), then on demand again.
start_demand() {
    "$TAVROCTL" set "$services\\$1" Start REG_DWORD 2 > /dev/null
    "$TAVROCTL" boot > /dev/null 2>&1
    "$TAVROCTL" set "$services\\$1" Start REG_DWORD 3 > /dev/null
}
kept() {
    [ "$(cat /etc/opt/tavro/specific/tavro/config/TAVRO.REG)" = "Affinity=1" ] &&
        [ "$(cat /var/opt/tavro/data/jex_route_map.dat)" = "a route" ] &&
        [ "$(cat /var/opt/tavro/specific/tavro/logs/tavroService.log)" = "a line" ] &&
        [ "$(stat -c %a /var/opt/tavro/specific/tavro/data)" = 700 ] &&
        "$TAVROCTL" get "$services\\Dem" Start > /dev/null 2>&1
}

apt_run install "$V1"
say "installed: $(systemctl is-active $unit) $(systemctl is-enabled $unit)"
say "the automatic service in the unit: $(yes_if within 'in_unit Svc')"
# What the service and the operator write goes through the tree's links.
echo "Affinity=1" > $tree/specific/tavro/config/TAVRO.REG
echo "a route" > $tree/data/jex_route_map.dat
echo "a line" > $tree/specific/tavro/logs/tavroService.log
say "the tree's links lead out of it: $(yes_if kept)"
# The service host installs its service through them too: its private
# settings land below /var/opt/tavro.
"$tree/bin/TavroService" -i -NoAutoStart Yes > /tavro-service.log 2>&1
say "the service host's private settings outside the tree: \
$(yes_if test -f /var/opt/tavro/specific/tavro/data/NTPriv.env)"
"$tree/bin/TavroService" -u >> /tavro-service.log 2>&1

start_demand Dem
say "the demand service in the unit: $(yes_if within 'in_unit Dem')"
demand=$(pid Dem)
apt_run install "$V2"
if [ "$RELOADS" = yes ]; then
    say "the demand service ran on: $(yes_if test "$(pid Dem)" = "$demand")"
else
    say "the upgrade named the demand service it stopped: $(yes_if said 'stopped services .*: Dem;')"
fi
say "after the upgrade, the automatic service in the unit: $(yes_if within 'in_unit Svc')"
say "the manager runs the installed build: $(yes_if within 'main_exe | grep -qx "$tree/bin/tavroctl"')"
say "the tree's data and the state kept: $(yes_if kept)"
say "version: $(dpkg-query -W -f '${Version}' tavro)"

runs Dem || start_demand Dem
apt_run install --allow-downgrades "$V0"
say "the way back named the demand service it stopped: $(yes_if said 'stopped services .*: Dem;')"
say "after the way back, the automatic service in the unit: $(yes_if within 'in_unit Svc')"
say "the manager runs the installed build: $(yes_if within 'main_exe | grep -qx "$tree/bin/tavroctl"')"
say "the tree's data and the state kept: $(yes_if kept)"
say "version: $(dpkg-query -W -f '${Version}' tavro)"

# Services started while the manager is stopped run outside its unit; the
# removal stops them all the same.
systemctl stop $unit
start_demand Dem
outside() { runs Svc && runs Dem && ! grep -q "/$unit\$" "/proc/$(pid Dem)/cgroup"; }
say "started while no manager ran, outside the unit: $(yes_if within outside)"
automatic=$(pid Svc)
demand=$(pid Dem)
apt_run remove tavro
say "after the removal, no service runs: $(yes_if within '! alive $automatic && ! alive $demand')"
say "after the removal, the tree is gone: $(yes_if test ! -e $tree/bin -a ! -e /lib/systemd/system/$unit)"
say "the tree's data and the state kept: $(yes_if kept)"
say "the log rotation kept: $(yes_if test -f /etc/logrotate.d/tavro)"

printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
chmod 0755 /usr/sbin/policy-rc.d
apt_run install "$V1"
rm -f /usr/sbin/policy-rc.d
say "with starts forbidden: $(systemctl is-active $unit), said: $(yes_if said 'policy-rc.d forbids starting')"
systemctl start $unit
say "started: the automatic service in the unit: $(yes_if within 'in_unit Svc')"
say "the tree's data and the state kept: $(yes_if kept)"

automatic=$(pid Svc)
apt_run purge tavro
say "after the purge, no service runs: $(yes_if within '! alive $automatic')"
left=$(ls -d /opt/tavro/vantrix /etc/opt/tavro /var/opt/tavro /var/lib/tavro-platform \
    /etc/logrotate.d/tavro /lib/systemd/system/$unit 2> /dev/null)
say "after the purge, nothing is left: $(yes_if test -z "$left")"
say done
systemctl poweroff --no-block
