#!/usr/bin/env bash
# The demo: on a fresh Debian 12 machine, from the top of the repository,
#
#   bash scripts/demo.sh          installs what is missing, builds, starts a
#                                 throwaway MariaDB holding the packet store of
#                                 the sample mission kestrel, generates eight
#                                 hours of synthetic MAG telemetry, loads it
#                                 with zqload, starts zqlibd, prints a table of
#                                 events with zqcli and plots the sensor
#                                 temperature to a PNG
#   bash scripts/demo.sh stop     stops the demo's zqlibd and MariaDB
#
# Running it again restarts both and reloads the data (the packet store is
# kept and the file replaces its earlier load). Everything lives in one state
# directory, /tmp/zqlib-demo-UID unless ZQ_DEMO_DIR names another (keep it
# short: the MariaDB socket must stay below 108 characters). ZQ_DEMO_PORT
# (default 5009) and ZQ_DEMO_DB_PORT (default 33306) choose the ports; both
# listen on 127.0.0.1 only. The database passwords are generated afresh and
# kept only in files of mode 600 in the state directory.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
state=${ZQ_DEMO_DIR:-/tmp/zqlib-demo-$(id -u)}
port=${ZQ_DEMO_PORT:-5009}
db_port=${ZQ_DEMO_DB_PORT:-33306}
bin=$top/build/bin
data=$state/data/kestrel1-2026-061.dat

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

stop_demo() {
    if [ -f "$state/zqlibd.pid" ]; then
        pid=$(cat "$state/zqlibd.pid")
        # Only a process that still is the demo's zqlibd is stopped.
        if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "zqlibd.*$state/zizuz_server.conf"; then
            kill -TERM "$pid" 2>/dev/null || true
            for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        fi
        rm -f "$state/zqlibd.pid"
    fi
    if [ -d "$state/db" ]; then
        sh scripts/test-mariadb.sh stop "$state/db"
    fi
}

case ${1:-} in
stop)
    stop_demo
    echo "demo stopped; its data stays in $state (remove the directory to start afresh)"
    exit 0
    ;;
'') ;;
*)
    echo "usage: $0 [stop]" >&2
    exit 2
    ;;
esac

step "Installing what is missing (Debian packages, through apt-get)"
bash scripts/setup.sh

step "Building zqlibd, its modules, zqload, kestrelgen and zqcli"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"

mkdir -p "$state/data"
chmod 700 "$state"
stop_demo
if listening "$port"; then
    die "port $port is in use by another program; choose another with ZQ_DEMO_PORT=..."
fi

step "Starting the packet store: a throwaway MariaDB on 127.0.0.1:$db_port"
ZQ_DB_NAME=kestrel ZQ_DB_USER=zqlibd sh scripts/test-mariadb.sh start "$state/db" "$db_port" ||
    die "MariaDB did not start; if port $db_port is taken, choose another with ZQ_DEMO_DB_PORT=..."
# The daemon's user may only read; the loader gets a user of its own that may
# insert and delete, with a fresh password.
loader_pw=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
sh scripts/test-mariadb.sh sql "$state/db" <<SQL
CREATE OR REPLACE USER 'zqload'@'127.0.0.1' IDENTIFIED BY '$loader_pw';
GRANT SELECT, INSERT, DELETE ON kestrel.* TO 'zqload'@'127.0.0.1';
SQL
(umask 077 && printf 'ZQ_DB_USER=zqload\nZQ_DB_PASSWORD=%s\n' "$loader_pw" >"$state/loader.env")
unset loader_pw

step "Generating eight hours of Kestrel-1 MAG telemetry"
"$bin/kestrelgen" --start 2026-03-02T00:00:00 --hours 8 -o "$data"

step "Loading it with zqload"
(
    set -a
    . "$state/db/env"
    . "$state/loader.env"
    set +a
    set -x
    "$bin/zqload" --epoch 2000-01-01 --ert now --tag 2026-061 --tag kestrel1-survey --replace "$data"
)

step "Starting zqlibd on 127.0.0.1:$port"
# The sample configuration with the demo's ports, the daemon user's password
# and a log file of its own.
(
    . "$state/db/env"
    umask 077
    sed -e "s/^port = .*/port = $port/" \
        -e "s/^db port = .*/db port = $ZQ_DB_PORT/" \
        -e "s/^db name = .*/db name = $ZQ_DB_NAME/" \
        -e "s/^db username = .*/db username = $ZQ_DB_USER/" \
        -e "s/^db password = .*/db password = $ZQ_DB_PASSWORD/" \
        -e "s|^\[global\]\$|[global]\nlog file = $state/zqlibd.log|" \
        config/zizuz_server.conf >"$state/zizuz_server.conf"
)
# Detached, it keeps the descriptors it was given: a file, not a pipe.
"$bin/zqlibd" -c "$state/zizuz_server.conf" >"$state/zqlibd.out" 2>&1 </dev/null
started=$(grep -m1 '^zqlibd started with pid' "$state/zqlibd.out" || true)
pid=${started##* }
case $pid in ''|*[!0-9]*) cat "$state/zqlibd.out" >&2; die "zqlibd did not start" ;; esac
echo "$pid" >"$state/zqlibd.pid"
for _ in $(seq 100); do
    listening "$port" && break
    kill -0 "$pid" 2>/dev/null || { tail -5 "$state/zqlibd.log" >&2; die "zqlibd did not start"; }
    sleep 0.1
done
listening "$port" || die "zqlibd does not answer on port $port"
echo "$started; log in $state/zqlibd.log"

zqcli=("$bin/zqcli" --port "$port" --mission kestrel --spacecraft kestrel1 --instrument mag)

step "Housekeeping events of the first few minutes, through zqcli"
"${zqcli[@]}" --event hk --from 2026-061T00:00:00 --to 2026-061T00:03:00 --time ydoy dump \
    mag_mode:char mag_heater:char mag_temp_sensor mag_temp_electronics mag_p5v mag_cmd_accepted \
    mag_last_opcode:char

step "Science events around the missing segment (one event is dropped at 04:30)"
"${zqcli[@]}" --event science --from 2026-061T04:26:00 --to 2026-061T04:36:00 --time ydoy dump \
    mag_quality:char event_npackets mag_nvec mag_duration event_nbuild_failures

step "Plotting the temperatures of all eight hours to a PNG"
csv=$state/mag_temperatures.csv
png=$state/mag_temperatures.png
"${zqcli[@]}" --event hk --format csv dump sclk mag_temp_sensor mag_temp_electronics >"$csv"
gnuplot <<GNUPLOT
set terminal pngcairo size 1000,500
set output '$png'
set datafile separator ','
set title 'Kestrel-1 MAG temperatures, 2026-03-02 (synthetic)'
set xlabel 'hours since 2026-03-02T00:00:00'
set ylabel 'degC'
set grid
set key outside right
t0 = 825724800.0
plot '$csv' every ::1 using ((\$1 - t0) / 3600):2 with lines title 'sensor', \
     '' every ::1 using ((\$1 - t0) / 3600):3 with lines title 'electronics'
GNUPLOT
echo "plot written to $png"

cat <<EOF

$(printf '\033[1m')The demo is running.$(printf '\033[0m')
  zqlibd     127.0.0.1:$port (pid $pid), log $state/zqlibd.log
  MariaDB    127.0.0.1:$db_port, database kestrel, state in $state/db
  data       $data

Query again, for instance:
  $bin/zqcli -p $port -m kestrel -s kestrel1 -i mag -e hk tags
  $bin/zqcli -p $port -m kestrel -s kestrel1 -i mag -e hk --from 2026-061T06:00 --to 2026-061T06:05 dump mag_temp_sensor mag_heater:char
  $bin/zqcli -p $port -m kestrel -s kestrel1 -i mag -e science --format json --max-events 1 dump mag_nvec mag_bx mag_by mag_bz
  $bin/zqcli -p $port -m kestrel -s kestrel1 -i mag -e waveform --max-events 2 --time iso dump mag_wave_nsamples mag_wave_duration
  $bin/zqcli --help
Stop everything:
  bash scripts/demo.sh stop
EOF
