#!/usr/bin/env bash
# cmake/BuildCommit.cmake, as every build runs it, in a repository of its
# own: it names the commit the sources are at, with "+changes" while tracked
# files differ from it, a commit made since the last run, the commit it is
# given for sources without their history, and "unknown" without either.
# A run that finds the same commit leaves both files as they are, so that
# nothing is compiled again.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
repo=$work/repo
mkdir "$repo"
git() { command git -C "$repo" -c user.name=test -c user.email=test@localhost "$@"; }
git init -q
echo one >"$repo/file"
git add file
git commit -q -m one
failed=0
run() {
    cmake -DSOURCE_DIR="$repo" -DCOMMIT="${1:-}" -DOUTPUT="$work/out/TavroBuildCommit.h" \
        -DTEXT="$work/out/tavro-commit.txt" -P "$source_dir/cmake/BuildCommit.cmake"
}
expect() {
    local named
    named=$(cat "$work/out/tavro-commit.txt")
    if [[ $named != "$1" ]] || ! grep -qxF "#define TAVRO_BUILD_COMMIT \"$1\"" \
        "$work/out/TavroBuildCommit.h"; then
        echo "FAIL ($2): expected $1, the build named $named" >&2
        failed=1
    fi
}
mkdir "$work/out"
run
expect "$(git rev-parse --short=12 HEAD)" "a commit"
touch -d '2000-01-01' "$work/out/TavroBuildCommit.h"
run
if [[ $(stat -c %Y "$work/out/TavroBuildCommit.h") != $(date -d 2000-01-01 +%s) ]]; then
    echo "FAIL: the header was written again for the same commit" >&2
    failed=1
fi
echo two >"$repo/file"
run
expect "$(git rev-parse --short=12 HEAD)+changes" "a tracked file changed"
git commit -q -a -m two
run
expect "$(git rev-parse --short=12 HEAD)" "a commit made since the last run"
run 1.1.0-5-gabc
expect 1.1.0-5-gabc "the commit given"
rm -rf -- "$repo/.git"
run
expect unknown "no history"
if run 'two words' 2>/dev/null; then
    echo "FAIL: a commit of two words was taken" >&2
    failed=1
fi
exit $failed
