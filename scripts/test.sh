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

# Every fuzz harness for a short, bounded time over its kept corpus.
bash scripts/fuzz.sh -t 30
