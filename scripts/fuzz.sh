#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang (in build-fuzz/)
# and runs each for a bounded time over its kept corpus.
#
#   scripts/fuzz.sh [-t SECONDS] [-k] [HARNESS ...]
#
#   -t SECONDS  run time of each harness (default 30)
#   -k          keep what the run finds: new inputs that reach new code are
#               merged into tests/fuzz/corpus/<harness>
#   HARNESS     zqproto, config, eval, itemdb or extract (default: all)
#
# Harnesses run one after another. A crash, a leak or a timeout stops the
# script with status 1; the input that caused it is left in
# build-fuzz/artifacts/. Needs clang and libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
keep=0
while getopts "t:k" opt; do
    case $opt in
    t) seconds=$OPTARG ;;
    k) keep=1 ;;
    *) echo "usage: $0 [-t SECONDS] [-k] [HARNESS ...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(zqproto config eval itemdb extract)

build=build-fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S . -B "$build" -DZQ_BUILD_FUZZ=ON -DZQ_BUILD_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets=()
for h in "${harnesses[@]}"; do targets+=(--target "fuzz_$h"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"

mkdir -p "$build/artifacts"
status=0
for h in "${harnesses[@]}"; do
    corpus=tests/fuzz/corpus/$h
    # New inputs go to a scratch directory; the kept corpus is only read.
    work=$(mktemp -d "/tmp/zqfuzz-$h-XXXXXX")
    # The scratch directory is the working directory too, for anything an
    # input makes the code write relative to it.
    echo "== fuzz_$h: $seconds s over $corpus"
    if ! (cd "$work" && "$OLDPWD/$build/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=20 \
            -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
            -artifact_prefix="$OLDPWD/$build/artifacts/$h-" "$work" "$OLDPWD/$corpus"); then
        echo "== fuzz_$h FAILED: see $build/artifacts/" >&2
        status=1
    elif [ $keep -eq 1 ]; then
        "$build/fuzz/fuzz_$h" -merge=1 "$corpus" "$work" >/dev/null 2>&1
    fi
    rm -rf "$work"
done
exit $status
