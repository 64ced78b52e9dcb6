#!/usr/bin/env bash
# Installs what the machine lacks, builds, and runs the system or its tests.
#   ./run.sh demo   build, and run both roads (service host and a service request) on one machine
#   ./run.sh check  the loop before a commit: the quick checks, the plain build and its tests
#   ./run.sh test   build and run the whole test suite (plain and sanitizer builds), and the
#                   library's and the registry's tests in a ThreadSanitizer build
#   ./run.sh package  build the Debian package (build-package/tavro_*.deb) and check it with lintian
#   ./run.sh package-test  the same, then install, upgrade and purge it in a container
# Without a command, or with one it does not know, it lists its commands.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ clang lld clang-format libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev libmd-dev zlib1g-dev openjdk-17-jdk-headless python3-aiosmtpd
          libcpp-httplib-dev libbrotli-dev chromium chromium-driver python3-selenium iproute2
          logrotate systemd systemd-container debhelper dpkg-dev fakeroot lintian pkg-config)
JOBS=$(nproc)
# The test suites mostly wait (on peers, children and the bounds they test):
# twice as many tests as processors keep the processors busy.
TEST_JOBS=$((2 * JOBS))
# The plain build, g++'s at -O2, keeps line tables only for its debug
# information: all a failure's stack needs, for a fifth less build time.
PLAIN_FLAGS=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

install_missing() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
    fi
}

build() {  # build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$JOBS"
}

# The test run is a row of stages; within one, a phase that mostly waits (a
# test suite) runs beside one that computes (the next build). Each phase
# writes its own log under build-logs/, printed whole when the phase ends; a
# phase that fails fails the run: no later stage starts, the phases still
# running are waited for, and every failed phase is named at the end.
LOGS=build-logs
declare -A PHASE_PID=()
FAILED=()

start_phase() {  # start_phase NAME command...: run in the background
    local name=$1
    shift
    echo "=== $name: started $(date +%T)"
    "$@" >"$LOGS/$name.log" 2>&1 &
    PHASE_PID[$name]=$!
}

# Prints what a finished phase logged and how it ended; a failure is kept
# for the end of the run.
report_phase() {  # report_phase NAME LOG STATUS
    local name=$1 log=$2 status=$3
    echo "=== $name: log ($log)"
    cat "$log"
    if ((status == 0)); then
        echo "=== $name: passed $(date +%T)"
    else
        echo "=== $name: FAILED with status $status $(date +%T)"
        FAILED+=("$name")
    fi
}

finish_phase() {  # finish_phase NAME: wait for it and print its log
    local name=$1 status=0
    wait "${PHASE_PID[$name]}" || status=$?
    unset "PHASE_PID[$name]"
    report_phase "$name" "$LOGS/$name.log" "$status"
}

run_phase() {  # run_phase NAME command...: in the foreground, with its own log
    start_phase "$@"
    finish_phase "$1"
}

stop_if_failed() {  # after a stage: a failure ends the run, once the phases still running end
    local name
    ((${#FAILED[@]} == 0)) && return
    for name in "${!PHASE_PID[@]}"; do finish_phase "$name"; done
    echo "The test run FAILED in: ${FAILED[*]}" >&2
    exit 1
}

# A test suite runs in a network namespace of its own with only a loopback
# interface, where the machine allows one: a test that reaches beyond it
# fails at once instead of sending a packet.
LOOPBACK_ONLY=()
loopback_only_prefix() {
    if unshare -n sh -c 'ip link set lo up' 2>/dev/null; then
        LOOPBACK_ONLY=(unshare -n sh -c 'ip link set lo up && exec "$@"' loopback-only)
        echo "The test suites run in a network namespace with only a loopback interface."
    else
        echo "No network namespace of our own here: the test suites run in the host's." >&2
    fi
}

configure_and_build() {  # configure_and_build DIR [cmake option...] [-- target...]
    local dir=$1 options=() targets=()
    shift
    while (($#)) && [[ $1 != -- ]]; do options+=("$1"); shift; done
    (($#)) && shift
    for t in "$@"; do targets+=(--target "$t"); done
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
    cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

clang_build() {  # clang_build DIR [cmake option...] [-- target...]: configure_and_build with clang
    CC=clang CXX=clang++ configure_and_build "$@"
}

# A build that runs beside a test suite yields the processors to the suite,
# whose tests then keep their timing: STEPS nicer than the run itself,
# however nice that is.
yielding() {  # yielding STEPS command...
    local niceness steps=$1
    shift
    niceness=$(nice)
    renice -n $((niceness + steps > 19 ? 19 : niceness + steps)) -p "$BASHPID" >/dev/null
    "$@"
}

run_tests() {  # run_tests DIR [ctest options...]
    local dir=$1
    shift
    "${LOOPBACK_ONLY[@]}" ctest --test-dir "$dir" -j "$TEST_JOBS" --output-on-failure --timeout 300 \
        "$@"
}

# The library's tests (jexlink/) in a ThreadSanitizer build: only what they
# need is built, and only they run; so do the registry's, whose read cache
# threads and processes share, and the table of writers killed in their
# writes or on a full disk, most of whom are the library's and the registry's;
# and the platform's byte-stream descriptor, deadline watch and error line,
# which the library's connections share between threads.
TSAN_TARGETS=(jexlink_tests Registry_test NetDescriptor_test DeadlineWatch_test WriterFaults_test
              ErrorLine_test)
tsan_library_tests() {
    run_tests build-tsan/jexlink
    run_tests build-tsan/platform \
        -R '^(Registry[A-Za-z]+|NetDescriptor[A-Za-z]*|DeadlineWatch|WriteErrorLine)\.'
    run_tests build-tsan/testing -R '^(Table/WriterFaults|WriterKills|FullPlatformState)\.'
}

check_format() {  # every C++ source as .clang-format lays it out
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

check_style() {  # the house rules of STYLE.md that the sources show (a few seconds)
    python3 cmake/CheckStyle.py
}

# The quick checks of the tree, run beside the first build. One more is one
# more function here.
QUICK_CHECKS=(check_format check_style)

FUZZ_TARGETS=()
for t in fuzz/*_fuzz.cpp; do FUZZ_TARGETS+=("$(basename "$t" .cpp)"); done
LARGE_INPUT_TARGETS=(JexGatewayFrame_fuzz JexNetMsg_fuzz JexProtocol_fuzz JexLzw_fuzz)

# The fuzz targets are libFuzzer programs of the sanitizer build (with
# AddressSanitizer and UndefinedBehaviorSanitizer), which replays their
# corpora among its tests. The session target is built once more without the
# sanitizers' checks, where it runs some four times as many inputs a second.
build_fast_fuzzer() {
    clang_build build-fuzz-fast -DFUZZ=ON -DFUZZ_ASAN=OFF -DBENCHMARKS=OFF -- JexSession_fuzz
}

# What libFuzzer writes of a run (a crash, a leak, a slow input) goes beside
# the logs, not into the work tree.
FUZZ_ARTIFACTS=$LOGS/fuzz-artifacts

# A target's scratch directory: in memory where there is /dev/shm, since the
# targets that rewrite a file for every input would wait on the disk.
memory_scratch() { mktemp -d -p /dev/shm 2>/dev/null || mktemp -d; }

fuzz_target() {  # fuzz_target NAME: ~10 s over its corpus
    local t=$1 work scratch status=0
    local options=(-max_total_time=10 -timeout=5 -rss_limit_mb=2048 -close_fd_mask=2
                   "-artifact_prefix=$FUZZ_ARTIFACTS/$t-")
    [[ -f "fuzz/$t.dict" ]] && options+=("-dict=fuzz/$t.dict")
    # New inputs go to a scratch directory; the seed corpus stays as it is.
    # A target's temporary files go to one of their own, removed even when
    # a finding or a timeout ends the target without its exit handlers.
    work=$(mktemp -d)
    scratch=$(memory_scratch)
    TMPDIR="$scratch" timeout 120 "build-sanitize/fuzz/$t" "$work" "fuzz/corpus/$t" "${options[@]}" ||
        status=$?
    rm -rf "$work" "$scratch"
    return "$status"
}

# The session target for as long in the build without sanitizer checks;
# every input that run kept is then replayed in the sanitizer build.
fuzz_session_fast() {
    local work scratch status=0
    work=$(mktemp -d)
    scratch=$(memory_scratch)
    TMPDIR="$scratch" timeout 120 build-fuzz-fast/fuzz/JexSession_fuzz "$work" \
        fuzz/corpus/JexSession_fuzz -max_total_time=10 -timeout=5 -close_fd_mask=2 \
        "-artifact_prefix=$FUZZ_ARTIFACTS/JexSession_fuzz-fast-" &&
        TMPDIR="$scratch" timeout 300 build-sanitize/fuzz/JexSession_fuzz "$work" -runs=0 -timeout=5 \
            -close_fd_mask=2 "-artifact_prefix=$FUZZ_ARTIFACTS/JexSession_fuzz-replay-" ||
        status=$?
    rm -rf "$work" "$scratch"
    return "$status"
}

# A decoder of frames of up to 16 MiB once more, with room for inputs that
# large: a frame head and its body, the largest item of a net message. First
# it runs one input at its limit (made here, too large to keep in the
# repository), then a short run over its corpus. A small input that
# allocates what it announces fails (the targets' AllocationBound), and so
# does memory beyond the RSS limit; ASan's quarantine is kept small so that
# freed 16 MiB inputs do not fill it.
fuzz_large_inputs() {  # fuzz_large_inputs NAME
    local t=$1 max_len=$(( (1 << 24) + 65536 + 7 )) large work scratch status=0
    large=$(mktemp -d)
    case $t in
        JexGatewayFrame_fuzz)
            { printf '\0\0\0\0\1\1\0d'; head -c $(( (1 << 24) + 65535 )) /dev/zero; } > "$large/limit" ;;
        JexNetMsg_fuzz)
            { printf 'D\1\377\377\377'; head -c $(( (1 << 24) - 1 )) /dev/zero; } > "$large/limit" ;;
        JexProtocol_fuzz)
            { printf 'F/\4\0\0ABCD1\377\377\377'; head -c $(( (1 << 24) - 1 )) /dev/zero; } > "$large/limit" ;;
        JexLzw_fuzz)
            { printf '\1'; head -c $(( 1 << 24 )) /dev/zero; } > "$large/limit" ;;
    esac
    work=$(mktemp -d)
    # Its temporary files in a scratch directory of its own, as fuzz_target's.
    scratch=$(memory_scratch)
    TMPDIR="$scratch" ASAN_OPTIONS=quarantine_size_mb=64 timeout 120 "build-sanitize/fuzz/$t" \
        "$large" -runs=0 -timeout=60 -max_len="$max_len" -rss_limit_mb=512 -close_fd_mask=2 \
        "-artifact_prefix=$FUZZ_ARTIFACTS/$t-large-" &&
        TMPDIR="$scratch" ASAN_OPTIONS=quarantine_size_mb=64 timeout 120 "build-sanitize/fuzz/$t" \
            "$work" "fuzz/corpus/$t" -max_total_time=10 -timeout=20 -max_len="$max_len" \
            -len_control=0 -rss_limit_mb=512 -close_fd_mask=2 \
            "-artifact_prefix=$FUZZ_ARTIFACTS/$t-large-" || status=$?
    rm -rf "$large" "$work" "$scratch"
    return "$status"
}

# Every fuzz run side by side, as many at once as there are processors, each
# with its own scratch directories and time; their logs are printed in the
# order of the list, and any that fails fails the phase.
fuzz_briefly() {
    local runs=() name i status failed=0
    for t in "${FUZZ_TARGETS[@]}"; do runs+=("fuzz_target $t"); done
    runs+=("fuzz_session_fast")
    for t in "${LARGE_INPUT_TARGETS[@]}"; do runs+=("fuzz_large_inputs $t"); done
    mkdir -p "$LOGS/fuzz" "$FUZZ_ARTIFACTS"
    for i in "${!runs[@]}"; do
        while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
        name=$(printf '%02d-%s' "$i" "${runs[$i]// /-}")
        {
            status=0
            ${runs[$i]} >"$LOGS/fuzz/$name.log" 2>&1 || status=$?
            echo "$status" >"$LOGS/fuzz/$name.status"
        } &
    done
    wait
    for i in "${!runs[@]}"; do
        name=$(printf '%02d-%s' "$i" "${runs[$i]// /-}")
        # A run killed before it wrote its status has failed.
        status=$(cat "$LOGS/fuzz/$name.status" 2>/dev/null) || true
        status=${status:-1}
        report_phase "${runs[$i]}" "$LOGS/fuzz/$name.log" "$status"
        ((status == 0)) || failed=1
    done
    return "$failed"
}

run_quick_checks() {
    local check status=0
    for check in "${QUICK_CHECKS[@]}"; do
        echo "--- $check"
        "$check" || { echo "--- $check FAILED"; status=1; }
    done
    return "$status"
}

test_everything() {
    rm -rf "$LOGS"
    mkdir -p "$LOGS"
    loopback_only_prefix
    start_phase quick-checks run_quick_checks
    run_phase plain-build configure_and_build build -DWERROR=ON "${PLAIN_FLAGS[@]}"
    stop_if_failed
    # The benchmarks are built in the plain build only (which never runs them).
    # The checking builds are clang's, which builds test code in less than
    # half gcc's time; the plain build stays gcc's. The sanitizer build
    # holds the fuzz targets too.
    start_phase sanitizer-build yielding 10 clang_build build-sanitize \
        -DSANITIZE=ON -DFUZZ=ON -DWERROR=ON -DBENCHMARKS=OFF
    run_phase plain-tests run_tests build
    finish_phase sanitizer-build
    stop_if_failed
    # The test suites mostly wait: the ThreadSanitizer build and the fast
    # fuzzer's take what the sanitizer tests leave of the processors, and the
    # ThreadSanitizer tests start beside them as soon as they are built.
    start_phase tsan-build yielding 10 clang_build build-tsan -DTSAN=ON -DWERROR=ON \
        -DBENCHMARKS=OFF -- "${TSAN_TARGETS[@]}"
    start_phase fuzz-build yielding 15 build_fast_fuzzer
    start_phase sanitizer-tests run_tests build-sanitize
    finish_phase tsan-build
    stop_if_failed
    start_phase tsan-tests tsan_library_tests
    finish_phase sanitizer-tests
    finish_phase fuzz-build
    finish_phase quick-checks
    stop_if_failed
    # The fuzz runs only compute: they take what the ThreadSanitizer tests
    # leave of the processors.
    start_phase fuzz yielding 5 fuzz_briefly
    finish_phase tsan-tests
    finish_phase fuzz
    stop_if_failed
    echo "The test run passed; the logs are in $LOGS/."
}

# The loop before a commit: the quick checks beside the plain build, then
# the plain build's tests, each phase logged as in the whole run.
check_before_commit() {
    rm -rf "$LOGS"
    mkdir -p "$LOGS"
    loopback_only_prefix
    start_phase quick-checks run_quick_checks
    run_phase plain-build configure_and_build build -DWERROR=ON "${PLAIN_FLAGS[@]}"
    stop_if_failed
    run_phase plain-tests run_tests build
    finish_phase quick-checks
    stop_if_failed
    echo "The checks passed; the logs are in $LOGS/."
}

# The Debian package (debian/), built by dpkg-buildpackage from a copy of
# the work tree's files (its committed and new files, as they stand) in
# build-package/, where the packages land, so that the work tree gets none
# of the build's files; then checked by lintian, whose every warning and
# error fails the build. ccache, where installed, keeps rebuilds short.
PACKAGE_DIR=build-package
build_package() {
    local source=$PACKAGE_DIR/tavro
    # The copy has no history: the programs' --version names the commit
    # given here, with "+changes" where tracked files differ from it.
    TAVRO_COMMIT=$(git rev-parse --short=12 HEAD)
    [[ -z $(git status --porcelain --untracked-files=no) ]] || TAVRO_COMMIT+=+changes
    export TAVRO_COMMIT
    rm -rf "$PACKAGE_DIR"
    mkdir -p "$source"
    git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi; done |
        tar --null -T - -cf - | tar -xf - -C "$source"
    if command -v ccache >/dev/null; then
        export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    fi
    (cd "$source" && dpkg-buildpackage -b -us -uc -j"$JOBS") &&
        lintian --fail-on error,warning "$PACKAGE_DIR"/tavro_*.changes &&
        echo "The package: $(ls "$PACKAGE_DIR"/*.deb)"
}

# The package's test: in a container booted on an overlay of the root, apt
# installs, upgrades, takes back, removes, installs again and purges it
# (testing/package/package_test.sh); skipped, with the reason, where no
# container boots.
test_package() {
    local status=0
    "${LOOPBACK_ONLY[@]}" bash testing/package/package_test.sh "$PACKAGE_DIR" build || status=$?
    ((status == 77)) && return 0
    return "$status"
}

# The package built and checked, then tested in a container with the plain
# build's test service and tavroctl (the plain build is brought up to date
# first: after ./run.sh test there is nothing left to build). The package's
# build and the plain build's run side by side, each phase logged.
package_and_test() {
    local LOGS=$LOGS/package  # beside the test run's logs
    rm -rf "$LOGS"
    mkdir -p "$LOGS"
    loopback_only_prefix
    start_phase package-build build_package
    run_phase plain-build configure_and_build build -DWERROR=ON "${PLAIN_FLAGS[@]}"
    finish_phase package-build
    stop_if_failed
    run_phase package-test test_package
    stop_if_failed
    echo "The package passed its checks and its test; the logs are in $LOGS/."
}

COMMANDS="commands:
  demo   build, and run both roads (service host and a service request) on one machine
  check  the loop before a commit: the quick checks, the plain build and its tests
  test   the whole test run: plain, sanitizer and ThreadSanitizer builds and tests, and fuzzing
  package  the Debian package in build-package/, checked by lintian
  package-test  the package as package builds it, then its test in a container"

case "${1:-}" in
    demo)
        install_missing
        build build "${PLAIN_FLAGS[@]}"
        bash testing/demo/demo.sh build
        ;;
    check)
        install_missing
        check_before_commit
        ;;
    test)
        install_missing
        test_everything
        ;;
    package)
        install_missing
        build_package
        ;;
    package-test)
        install_missing
        package_and_test
        ;;
    "")
        echo "usage: $0 COMMAND"
        echo "$COMMANDS"
        ;;
    *)
        echo "$0: unknown command \"$1\"" >&2
        echo "usage: $0 COMMAND" >&2
        echo "$COMMANDS" >&2
        exit 2
        ;;
esac
