#!/bin/sh
# Runs a command in a network namespace of its own whose only interface is
# its loopback, up: the ports it takes on 127.0.0.1 are its own, so tests on
# the director's fixed ports can run side by side.
exec unshare -n sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
