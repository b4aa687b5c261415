#!/usr/bin/env bash
# Runs one whole client session against zqlibd under valgrind's memcheck
# (tests/valgrind_test.cpp): builds a tree without sanitizers in
# build-valgrind/ and runs the test there. Takes a few minutes; needs
# valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-valgrind
cmake -S . -B "$build" -DZQ_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target zqlibd zq_modules valgrind_test
ZQ_VALGRIND=1 "$build/tests/valgrind_test" --gtest_color=no
