#!/usr/bin/env bash
# Sets up a fresh machine, builds zqlibd and runs it in the foreground with
# the sample configuration. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"
exec build/bin/zqlibd -d -c "$PWD/build/config/zizuz_server.conf"
