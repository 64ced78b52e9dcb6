# What the container tests share, sourced by each: the checks that this
# machine can boot a container (a test is skipped, status 77, with the
# reason where it cannot), a private work folder removed at the end with
# the container killed first, and a root of the container's own: an
# overlay of this machine's root with a machine id of its own.
#   . container.sh
#   container_prerequisites; container_work NAME; container_root
# The test sets $container to the container's pid while it runs.

skip() {
    echo "skipped: $*"
    exit 77
}

container_prerequisites() {
    [ "$(id -u)" = 0 ] || skip "booting a container takes root"
    command -v systemd-nspawn > /dev/null ||
        skip "systemd-nspawn is not installed (Debian's systemd-container package)"
    [ -x /lib/systemd/systemd ] || skip "systemd is not installed"
    command -v systemd-machine-id-setup > /dev/null ||
        skip "systemd-machine-id-setup is not installed"
}

container_cleanup() {
    [ -n "$container" ] && kill -KILL "$container" 2> /dev/null && wait "$container" 2> /dev/null
    mountpoint -q "$root" && umount -l "$root"
    rm -rf "$work"
}

# $work, private to root, and $root below it; both go when the test ends.
container_work() {  # container_work NAME
    work=$(mktemp -d "/tmp/tavro-$1.XXXXXX") || exit 1
    chmod 0700 "$work"
    root=$work/root
    container=
    trap container_cleanup EXIT
}

container_root() {
    mkdir -p "$work/upper" "$work/lower-work" "$root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/lower-work" "$root" ||
        skip "an overlay of the root cannot be mounted here"
    rm -f "$root/etc/machine-id"
    systemd-machine-id-setup --root="$root" > /dev/null 2>&1 || exit 1
}
