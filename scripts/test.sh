#!/usr/bin/env bash
# Sets up a fresh machine, builds zqlibd with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build-test -DZQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j"$(nproc)"
cd build-test
ctest --output-on-failure -j"$(nproc)" --timeout 600
cd ..

# The benchmarks build without sanitizers and run once briefly, so that
# they cannot rot; no figure is checked.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_BENCH=ON -DZQ_BUILD_TESTS=OFF
cmake --build build-bench -j"$(nproc)"
build-bench/bench/zq_micro_bench --benchmark_min_time=0.001 > /dev/null
bash bench/e2e/run.sh --quick --build build-bench

# Every fuzz harness for a short, bounded time over its kept corpus.
bash scripts/fuzz.sh -t 30
