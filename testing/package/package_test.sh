#!/bin/bash
# The Debian package under a real systemd and apt: a container booted on an
# overlay of this machine's root, with a network of its own, in which a
# checking unit installs the package, upgrades it with a demand-start
# service running, goes back to an earlier version whose unit differs,
# removes it with a service started while no manager ran, installs it again
# under a policy-rc.d that forbids starts, and purges it. At each step it
# looks at what an operator would: the manager's unit, the services and
# their control group, the build the manager runs, what the upgrade said,
# and what is kept of the tree's data and the platform state. The container
# then powers itself off; its findings are compared here. Skipped (status
# 77), with the reason, where no container can boot.
# The two other versions are the built package repacked: one with a higher
# version and the same files, one with a lower version whose unit has one
# more comment line, so that the way back restarts the manager.
#   package_test.sh PACKAGE_DIR BUILD_DIR
#     PACKAGE_DIR holds the built tavro_*.deb; BUILD_DIR a plain build with
#     the test service (testing/programs/service_testapp) and tavroctl.
set -u
package_dir=$(realpath -- "$1") || exit 1
build_dir=$(realpath -- "$2") || exit 1
app=$build_dir/testing/programs/service_testapp
tavroctl=$build_dir/platform/tavroctl/tavroctl

. "$(dirname "$0")/../unit/container.sh"
fail() {
    echo "FAILED: $*"
    exit 1
}
container_prerequisites
debs=("$package_dir"/tavro_*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "no single tavro_*.deb in $package_dir"
[ -x "$app" ] && [ -x "$tavroctl" ] || fail "the build $build_dir lacks the test service or tavroctl"

container_work package

# The other versions, repacked from the built one.
version=$(dpkg-deb -f "${debs[0]}" Version) || exit 1
repack() {  # repack VERSION [unit-changed]
    local tree=$work/repack
    rm -rf "$tree"
    dpkg-deb -R "${debs[0]}" "$tree" || exit 1
    sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control"
    if [ "${2:-}" = unit-changed ]; then
        echo "# An earlier unit." >> "$tree/lib/systemd/system/tavro-platform.service"
        (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' |
            xargs -0 md5sum > DEBIAN/md5sums)
    fi
    dpkg-deb -b "$tree" "$work/tavro_$1.deb" > /dev/null || exit 1
}
repack "$version+next"
repack "$version~earlier" unit-changed
# Whether the manager's unit takes a new build in without a restart.
reloads=no
dpkg-deb --fsys-tarfile "${debs[0]}" | tar -xOf - ./lib/systemd/system/tavro-platform.service |
    grep -q '^ExecReload=' && reloads=yes

# A machine of its own, where the package and its files have never been.
container_root
rm -rf "$root/var/lib/tavro-platform" "$root/opt/tavro" "$root/etc/opt/tavro" "$root/var/opt/tavro" \
    "$root/etc/logrotate.d/tavro" "$root/usr/sbin/policy-rc.d"
if [ -n "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Status}' tavro 2> /dev/null)" ]; then
    skip "this machine has the tavro package in its records: the container would start from it"
fi
mkdir -p "$root/tavro-packages"
cp "${debs[0]}" "$root/tavro-packages/tavro_$version.deb"
cp "$work/tavro_$version+next.deb" "$work/tavro_$version~earlier.deb" "$root/tavro-packages/"

# Root's platform state with two services of the test program: Svc
# automatic, Dem on demand; both stop on the shutdown control.
export TAVRO_PLATFORM_DIR=$root/var/lib/tavro-platform
for service in Svc:2 Dem:3; do
    key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\${service%:*}"
    {
        "$tavroctl" set "$key" Type REG_DWORD 16 &&
            "$tavroctl" set "$key" Start REG_DWORD "${service#*:}" &&
            "$tavroctl" set "$key" ImagePath REG_EXPAND_SZ "\"$app\" shutdown"
    } > /dev/null 2>&1 || fail "the services cannot be recorded"
done
unset TAVRO_PLATFORM_DIR

units=$root/etc/systemd/system
cat > "$units/tavro-package-check.service" << UNIT
[Unit]
Description=The checks of the tavro package
[Service]
Type=oneshot
Environment=V1=/tavro-packages/tavro_$version.deb
Environment=V2=/tavro-packages/tavro_$version+next.deb
Environment=V0=/tavro-packages/tavro_$version~earlier.deb
Environment=RELOADS=$reloads
Environment=TAVROCTL=$tavroctl
TimeoutStartSec=300
ExecStart=/bin/bash /tavro-package-check.sh
UNIT
mkdir -p "$units/multi-user.target.wants"
ln -sf /etc/systemd/system/tavro-package-check.service "$units/multi-user.target.wants/"
cp "$(dirname "$0")/package_check.sh" "$root/tavro-package-check.sh"

timeout 400 systemd-nspawn --quiet --register=no --keep-unit --link-journal=no \
    --private-network --bind-ro="$build_dir" -D "$root" --boot > "$work/console" 2>&1 &
container=$!
wait "$container"
status=$?
container=
if [ "$reloads" = yes ]; then
    upgrade="the demand service ran on: yes"
else
    upgrade="the upgrade named the demand service it stopped: yes"
fi
expected="installed: active enabled
the automatic service in the unit: yes
the tree's links lead out of it: yes
the service host's private settings outside the tree: yes
the demand service in the unit: yes
$upgrade
after the upgrade, the automatic service in the unit: yes
the manager runs the installed build: yes
the tree's data and the state kept: yes
version: $version+next
the way back named the demand service it stopped: yes
after the way back, the automatic service in the unit: yes
the manager runs the installed build: yes
the tree's data and the state kept: yes
version: $version~earlier
started while no manager ran, outside the unit: yes
after the removal, no service runs: yes
after the removal, the tree is gone: yes
the tree's data and the state kept: yes
the log rotation kept: yes
with starts forbidden: inactive, said: yes
started: the automatic service in the unit: yes
the tree's data and the state kept: yes
after the purge, no service runs: yes
after the purge, nothing is left: yes
done"
found=$(cat "$root/tavro-package-result" 2> /dev/null)
if [ "$found" != "$expected" ]; then
    echo "the container (status $status) found:"
    echo "$found"
    echo "--- expected:"
    echo "$expected"
    echo "--- what the service host said:"
    cat "$root/tavro-service.log" 2> /dev/null
    echo "--- what apt said:"
    cat "$root"/tavro-apt-*.log 2> /dev/null | tail -80
    echo "--- its console, last lines:"
    tail -40 "$work/console"
    exit 1
fi
echo "ok: the package installed, upgraded (the manager reloaded in place: $reloads), taken back, removed, installed again and purged"
