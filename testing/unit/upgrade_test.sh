#!/bin/bash
# README's upgrade through the unit and its way back, under a real systemd:
# a container booted on an overlay of this machine's root, with a network
# of its own, three times. The tree (this build's, at README's prefix) has
# first the release before 1.1.0's own unit file (a oneshot unit that runs
# tavroctl boot and shutdown), linked and enabled as that release's text
# said, with a service of the test program in it. The first boot runs
# README's upgrade block as written (stop through the unit, cmake --install
# of this build, which the container may only read, daemon-reload, start)
# and reboots; the second checks the service runs in the manager's unit,
# runs README's reload block as written (the install again, the unit file
# unchanged, the reload: the same manager process and service run on),
# then README's going-back block as written, with a stand-in for the older
# build (its install puts the older unit file in place and lists what it
# laid out, the tree's files but the record, as that release's list does),
# and reboots; the third checks the service runs in the older unit and
# that going back removed the newer build's record alone.
# The service works 1.5 s after it reports that it stopped: the newer
# unit's stop must wait for its process, or systemd finds it still running.
# Every stop, the reboots' included, must be the unit's own: the service
# gets the shutdown control each time (the test program records each
# control it gets), where a daemon-reload before the stop would leave the
# reboot's stop to systemd's final signal. Skipped (status 77), with the
# reason, where no container can boot.
#   upgrade_test.sh SOURCE_DIR BUILD_DIR TAVROCTL SERVICE_TESTAPP
set -u
source_dir=$1
build_dir=$2
tavroctl=$3
app=$4

. "$(dirname "$0")/container.sh"
container_prerequisites

container_work upgrade
container_root

# A machine of its own, whose journal lasts across its boots; root's
# platform state new, with one automatic service that takes the shutdown
# control.
rm -rf "$root/var/log/journal" && mkdir -p "$root/var/log/journal"
rm -rf "$root/var/lib/tavro-platform"
export TAVRO_PLATFORM_DIR=$root/var/lib/tavro-platform
key='HKLM\SYSTEM\CurrentControlSet\Services\Svc'
{
    "$tavroctl" set "$key" Type REG_DWORD 16 &&
        "$tavroctl" set "$key" Start REG_DWORD 2 &&
        "$tavroctl" set "$key" ImagePath REG_EXPAND_SZ "\"$app\" shutdown linger"
} 2> /dev/null || exit 1
unset TAVRO_PLATFORM_DIR

# README's blocks, as they stand there (the indented lines after the line
# that ends as given), run where "build" is this build.
readme_block() {
    awk -v end="$1" 'index($0, end) && index($0, end) == length($0) - length(end) + 1 { on = 1; next }
                     on && /^    / { print substr($0, 5); seen = 1; next }
                     on && seen { exit }' "$source_dir/README.md"
}
readme_block "1.1.0 and from the release before it alike:" > "$root/tavro-upgrade-block.sh"
readme_block "unit file did not change (\`no\`), reload the unit:" > "$root/tavro-reload-block.sh"
readme_block "\`systemctl --user\`), as root:" > "$root/tavro-back-block.sh"
grep -q "^cmake --install OLD_BUILD --prefix /opt/tavro/vantrix$" "$root/tavro-back-block.sh" || {
    echo "README's going-back block is not the one this test runs:"
    cat "$root/tavro-back-block.sh"
    exit 1
}
for block in upgrade reload; do
    grep -q "^cmake --install build --prefix /opt/tavro/vantrix$" "$root/tavro-$block-block.sh" || {
        echo "README's $block block is not the one this test runs:"
        cat "$root/tavro-$block-block.sh"
        exit 1
    }
done
mkdir -p "$root/tavro-operator/OLD_BUILD"
ln -s "$build_dir" "$root/tavro-operator/build"
cat > "$root/tavro-operator/OLD_BUILD/cmake_install.cmake" << 'SCRIPT'
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     RENAME tavro-platform.service FILES /tavro-older.service)
file(STRINGS "${CMAKE_INSTALL_PREFIX}/share/tavro/installed-files" files)
list(FILTER files EXCLUDE REGEX "/share/tavro/")
list(JOIN files "\n" text)
file(WRITE "${CMAKE_CURRENT_LIST_DIR}/install_manifest.txt" "${text}")
SCRIPT

# The tree, installed as README says, with the older release's unit file
# in place of its own, and the links that systemctl link and enable make.
tree=/opt/tavro/vantrix
DESTDIR=$root cmake --install "$build_dir" --prefix "$tree" > /dev/null 2>&1 || exit 1
tavroctl=$tree/bin/tavroctl
cat > "$root/tavro-older.service" << UNIT
[Unit]
Description=Tavro platform services: automatic start and shutdown control

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart="$tavroctl" boot
ExecStop="$tavroctl" shutdown
SuccessExitStatus=3
TimeoutStartSec=15min
TimeoutStopSec=10min

[Install]
WantedBy=multi-user.target
UNIT
# Made a day before, as the older build's file was: CMake's install takes
# a file whose time is within a second of the installed one's for the same
# (going back installs it so). The tree's copy is new: the upgrade's
# install, which may come within that second, replaces it all the same.
touch -d '1 day ago' "$root/tavro-older.service"
cp "$root/tavro-older.service" "$root$tree/lib/systemd/system/tavro-platform.service"
units=$root/etc/systemd/system
ln -sf "$tree/lib/systemd/system/tavro-platform.service" "$units/tavro-platform.service"
mkdir -p "$units/multi-user.target.wants"
ln -sf /etc/systemd/system/tavro-platform.service \
    "$units/multi-user.target.wants/tavro-platform.service"
cat > "$units/tavro-upgrade-check.service" << UNIT
[Unit]
Wants=tavro-platform.service
After=tavro-platform.service
[Service]
Type=oneshot
ExecStart=/bin/bash /tavro-upgrade-check.sh
UNIT
ln -sf /etc/systemd/system/tavro-upgrade-check.service \
    "$units/multi-user.target.wants/tavro-upgrade-check.service"
echo older > "$root/tavro-phase"

cat > "$root/tavro-upgrade-check.sh" << CHECK
#!/bin/bash
out=/tavro-upgrade-result
say() { echo "\$*" >> \$out; }
# Polls its command every 100 ms for at most 20 s.
within() { for _ in \$(seq 200); do eval "\$1" && return 0; sleep 0.1; done; return 1; }
state() { $tavroctl query Svc | sed -n 's/^state: //p'; }
runs() { [ "\$(state)" = "RUNNING (4)" ]; }
inunit() { grep -q '/tavro-platform.service\$' /proc/\$($tavroctl query Svc | sed -n 's/^pid: //p')/cgroup && echo yes; }
shutdowns() { cat /var/lib/tavro-platform/controls 2> /dev/null | grep -cx 5; }
pid() { $tavroctl query Svc | sed -n 's/^pid: //p'; }
main() { systemctl show -p MainPID --value tavro-platform; }
# A README block as written, in the folder where "build" is this build.
block() {
    (cd /tavro-operator && bash -e "/tavro-\$1-block.sh" > "/tavro-\$1.out" 2>&1) ||
        say "\$1: the block failed: \$(tail -3 "/tavro-\$1.out")"
}
phase=\$(cat /tavro-phase)
within runs || say "\$phase boot: the service does not run"
say "\$phase boot: \$(systemctl show -p Type --value tavro-platform) unit, in the unit: \$(inunit), shutdown controls \$(shutdowns)"
case \$phase in
older)
    block upgrade
    say "upgrade: the install named the unit: \$(grep -c "systemd runs this tree's unit" /tavro-upgrade.out)"
    within runs || say "upgrade: the service does not run"
    say "upgrade: \$(systemctl is-active tavro-platform), in the unit: \$(inunit), shutdown controls \$(shutdowns)"
    echo newer > /tavro-phase
    systemctl reboot --no-block ;;
newer)
    service=\$(pid)
    manager=\$(main)
    block reload
    within '[ "\$(systemctl is-active tavro-platform)" = active ]'
    say "reload: the unit file changed: \$(grep -xE "yes|no" /tavro-reload.out)"
    say "reload: the same manager: \$([ "\$(main)" = "\$manager" ] && echo yes), the service ran on: \$([ "\$(pid)" = "\$service" ] && runs && echo yes)"
    block back
    # The newer unit's stop, which going back begins with, waits for the
    # service's process: systemd finds nothing of it left running.
    journalctl --sync
    say "back: left running at the stop of the manager: \$(journalctl -b 0 -u tavro-platform -o cat | grep -c 'remains running after unit stopped')"
    within runs || say "back: the service does not run"
    say "back: \$(systemctl is-active tavro-platform), in the unit: \$(inunit), shutdown controls \$(shutdowns)"
    say "back: the record removed: \$([ ! -e $tree/share/tavro/release ] && [ ! -e $tree/share/tavro/installed-files ] && echo yes), the programs kept: \$([ -x $tree/bin/tavroctl ] && [ -x $tree/bin/TavroService ] && echo yes)"
    echo back > /tavro-phase
    systemctl reboot --no-block ;;
*)
    say done
    systemctl poweroff --no-block ;;
esac
CHECK

# Each boot ends in a reboot (status 133) until the last, which powers off.
# The source tree is bound too: the install reads its cmake files, and the
# container's /tmp is its own (a clone made there is seen only so).
for boot in 1 2 3; do
    timeout 150 systemd-nspawn --quiet --register=no --keep-unit --link-journal=no \
        --private-network --bind-ro="$source_dir" --bind-ro="$build_dir" -D "$root" --boot \
        >> "$work/console" 2>&1 &
    container=$!
    wait "$container"
    status=$?
    container=
    [ $status = 133 ] || break
done
expected='older boot: oneshot unit, in the unit: yes, shutdown controls 0
upgrade: the install named the unit: 1
upgrade: active, in the unit: yes, shutdown controls 1
newer boot: notify unit, in the unit: yes, shutdown controls 2
reload: the unit file changed: no
reload: the same manager: yes, the service ran on: yes
back: left running at the stop of the manager: 0
back: active, in the unit: yes, shutdown controls 3
back: the record removed: yes, the programs kept: yes
back boot: oneshot unit, in the unit: yes, shutdown controls 4
done'
found=$(cat "$root/tavro-upgrade-result" 2> /dev/null)
if [ "$found" != "$expected" ]; then
    echo "the container (boot $boot, status $status) found:"
    echo "$found"
    echo "--- expected:"
    echo "$expected"
    echo "--- its console, last lines:"
    tail -60 "$work/console"
    exit 1
fi
echo "ok: the upgrade through the unit and back"
