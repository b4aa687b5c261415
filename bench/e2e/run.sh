#!/usr/bin/env bash
# End-to-end benchmark of zqlibd against its physical limits.
#
#   bench/e2e/run.sh [--quick] [--build DIR]
#
# Starts a throwaway MariaDB (scripts/test-mariadb.sh) on a free loopback
# port, loads 200,000 kestrel MAG housekeeping packets into it with one
# INSERT ... SELECT over MariaDB's sequence table (--quick: 2,000 packets and
# short measurements, only to show that everything still runs), copies the
# sample definitions with the benchmark's own items beside hk.xml, starts
# zqlibd in the foreground on a free port, runs zq_e2e_bench and stops
# everything again. DIR is a build directory configured with
# -DZQ_BUILD_BENCH=ON (default: build-bench beside this checkout's
# sources), where zqlibd, the modules and zq_e2e_bench are built; build it
# with -DCMAKE_BUILD_TYPE=Release and without sanitizers for real figures.
# ZQ_E2E_WRAPPER, when set, is a command put before zqlibd, for a profiler:
#   ZQ_E2E_WRAPPER="valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.%p" run.sh --quick
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
build="$src/build-bench"
quick=
while [ $# -gt 0 ]; do
    case $1 in
    --quick) quick=--quick ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    *) echo "usage: $0 [--quick] [--build DIR]" >&2; exit 2 ;;
    esac
    shift
done
packets=200000
[ -n "$quick" ] && packets=2000

for f in "$build/bin/zqlibd" "$build/bench/zq_e2e_bench"; do
    [ -x "$f" ] || { echo "$0: $f is not built" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/zqe2e.XXXXXX)
zq_pid=
cleanup() {
    if [ -n "$zq_pid" ]; then
        kill -TERM "$zq_pid" 2>/dev/null || true
        wait "$zq_pid" 2>/dev/null || true
    fi
    "$src/scripts/test-mariadb.sh" stop "$tmp/db" || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback port that nothing listens on right now.
free_port() {
    local port hex
    while :; do
        port=$(shuf -i 20000-60999 -n 1)
        hex=$(printf ':%04X ' "$port")
        grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null || { echo "$port"; return; }
    done
}

started=
for attempt in 1 2 3; do
    if "$src/scripts/test-mariadb.sh" start "$tmp/db" "$(free_port)" $$ 2>"$tmp/db-start.err"; then
        started=1
        break
    fi
done
[ -n "$started" ] || { cat "$tmp/db-start.err" >&2; exit 1; }
set -a
# shellcheck disable=SC1091
. "$tmp/db/env"
set +a

# The packets of tests/kestrel_store.hpp's hk_bytes, one per second of
# spacecraft clock: sequence count and clock run with the row number, the
# other fields keep their sample values (mode NORMAL, 8 Hz).
echo "loading $packets packets..."
t0=$(date +%s%N)
"$src/scripts/test-mariadb.sh" sql "$tmp/db" <<SQL
INSERT INTO packets (version, type, sec_hdr_flag, apid, seq_flags, seq_count, length, data, scet, ert, filename)
SELECT 0, 0, 1, 928, 3, seq % 16384, 28,
       UNHEX(CONCAT('0BA0', LPAD(HEX(49152 + seq % 16384), 4, '0'), '0015',
                    LPAD(HEX(seq), 8, '0'), '0000', '0102', '0866', 'FE00', '0800', '0800',
                    '07', '01', '4D02', 'BEEF')),
       15000 + seq / 86400, 1000 + seq, 'bench.dat'
  FROM seq_1_to_$packets;
SQL
echo "loaded in $((($(date +%s%N) - t0) / 1000000)) ms"

cp -r "$src/config/definitions" "$tmp/defs"
cp "$here/bench_items.xml" "$tmp/defs/kestrel/common/mag/hk/"
zq_port=$(free_port)
cat >"$tmp/zizuz_server.conf" <<CONF
[global]
port = $zq_port
config root = $tmp/defs
server root = $build/bin
log file = $tmp/zqlibd.log

[kestrel]
db host = 127.0.0.1
db port = $ZQ_DB_PORT
db name = $ZQ_DB_NAME
db username = $ZQ_DB_USER
db password = $ZQ_DB_PASSWORD
spacecraft common dir = common
CONF

# shellcheck disable=SC2086
${ZQ_E2E_WRAPPER:-} "$build/bin/zqlibd" -d -c "$tmp/zizuz_server.conf" >"$tmp/zqlibd.out" 2>&1 &
zq_pid=$!
for i in $(seq 1 200); do
    grep -q "$(printf ':%04X 00000000:0000 0A' "$zq_port")" /proc/net/tcp && break
    kill -0 "$zq_pid" 2>/dev/null || { cat "$tmp/zqlibd.out" >&2; exit 1; }
    sleep 0.05
done

status=0
"$build/bench/zq_e2e_bench" $quick --zq-port "$zq_port" --zq-pid "$zq_pid" --packets "$packets" || status=$?
if [ $status -ne 0 ]; then
    echo "--- zqlibd log (last lines)" >&2
    tail -n 30 "$tmp/zqlibd.log" >&2 || true
fi
exit $status
