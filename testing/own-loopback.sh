#!/bin/sh
# own-loopback.sh LOCKFILE COMMAND [ARGUMENT...]
# Runs a command in a network namespace of its own whose only interface is
# its loopback, up: the ports it takes on 127.0.0.1 are its own, so tests on
# the director's fixed ports can run side by side. Whether a namespace can
# be had is found out as the test runs (a build configured on one machine
# may run its tests in a container that allows none): where it cannot, the
# command holds the lock LOCKFILE while it runs instead, so that tests on
# the fixed ports run one at a time.
lock=$1
shift
if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
fi
exec flock -- "$lock" "$@"
