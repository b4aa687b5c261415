#!/bin/sh
# A throwaway MariaDB server holding one packet store, for tests and demos.
#
#   test-mariadb.sh start DIR PORT [OWNER_PID]
#       Creates DIR if needed (keep it short and under /tmp: the unix socket
#       DIR/sock must stay below 108 characters), gives it a data directory
#       DIR/data on first use (a copy of a pristine one kept for each server
#       version in $ZQ_MARIADB_TEMPLATE, by default
#       /tmp/zqlib-mariadb-UID-VERSION), starts mariadbd as root listening
#       on 127.0.0.1:PORT only, creates the database and the daemon's user
#       with a fresh random password, loads db/schema.sql into the database,
#       and returns once the server answers. With OWNER_PID the server is
#       stopped as soon as that process is gone, so a crashed test leaves
#       nothing running. Exit status 0 when ready, 1 otherwise (the reason,
#       and the server's error log if it did not come up, on standard error).
#   test-mariadb.sh stop DIR
#       Stops the server started in DIR through its pid and waits until it
#       has exited. DIR itself is left for the caller to remove.
#   test-mariadb.sh env DIR
#       Prints the connection settings as shell assignments, one per line:
#       ZQ_DB_HOST, ZQ_DB_PORT, ZQ_DB_NAME, ZQ_DB_USER, ZQ_DB_PASSWORD,
#       ZQ_DB_SOCKET.
#   test-mariadb.sh sql DIR [DATABASE]
#       Runs the SQL on standard input as the server's root user (through
#       the unix socket) in DATABASE, the packet store by default.
#
# The database and user names default to "zqlib"; set ZQ_DB_NAME and
# ZQ_DB_USER before start to choose others. The password is generated at
# start and kept only in DIR/env (mode 600). The user may read the packet
# store, call its procedures and change global settings, which the daemon
# does when it connects (it raises max_connections).
set -eu

usage() {
    echo "usage: $0 start DIR PORT [OWNER_PID] | stop DIR | env DIR | sql DIR [DATABASE]" >&2
    exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
schema="$here/../db/schema.sql"

sock="$dir/sock"
pidfile="$dir/server.pid"
envfile="$dir/env"

client() {
    mariadb --no-defaults --socket="$sock" -uroot --batch "$@"
}

alive() {
    [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

stop_server() {
    alive || { rm -f "$pidfile"; return 0; }
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || true
    # A clean InnoDB shutdown takes a second or two.
    i=0
    while kill -0 "$pid" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 600 ]; then
            kill -KILL "$pid" 2>/dev/null || true
            break
        fi
        sleep 0.1
    done
    rm -f "$pidfile"
}

# Stops a server that started but cannot be used.
fail() {
    echo "$0: $1" >&2
    stop_server
    exit 1
}

case $cmd in
start)
    [ $# -ge 3 ] || usage
    port=$3
    owner=${4:-}
    case $port in ''|*[!0-9]*) usage ;; esac
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    sock="$dir/sock"
    pidfile="$dir/server.pid"
    envfile="$dir/env"
    if [ ${#sock} -ge 108 ]; then
        echo "$0: socket path $sock is too long; use a shorter DIR" >&2
        exit 1
    fi
    if alive; then
        echo "$0: a server is already running in $dir" >&2
        exit 1
    fi
    if [ ! -d "$dir/data/mysql" ]; then
        # A fresh data directory is a copy of one made once per server
        # version: making one takes seconds, copying it a fraction.
        version=$(mariadbd --version | awk '{ print $3 }')
        template=${ZQ_MARIADB_TEMPLATE:-/tmp/zqlib-mariadb-$(id -u)-$version}
        if [ ! -d "$template/mysql" ]; then
            new=$(mktemp -d "$template.XXXXXX")
            mariadb-install-db --no-defaults --user=root --datadir="$new" \
                --skip-test-db --auth-root-authentication-method=normal \
                >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; rm -rf "$new"; exit 1; }
            # Whoever renames first wins; others keep the winner's copy.
            mv -T "$new" "$template" 2>/dev/null || rm -rf "$new"
        fi
        cp -a "$template" "$dir/data"
    fi
    : >"$dir/error.log"
    # shellcheck disable=SC2086
    mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$sock" \
        --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
        --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" --skip-log-bin \
        ${ZQ_MARIADB_OPTS:-} </dev/null >/dev/null 2>&1 &
    echo $! >"$pidfile"
    i=0
    until mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; do
        i=$((i + 1))
        if ! alive || [ $i -gt 300 ]; then
            cat "$dir/error.log" >&2
            fail "the server did not start"
        fi
        sleep 0.1
    done
    name=${ZQ_DB_NAME:-zqlib}
    user=${ZQ_DB_USER:-zqlib}
    password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    # Names are restricted so they can be written into the statements below.
    case "$name$user" in
    *[!A-Za-z0-9_]* | '') fail "bad database or user name" ;;
    esac
    # A restarted server keeps its packet store; only a new one is loaded.
    fresh=$(client --skip-column-names -e \
        "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '$name'") ||
        fail "the server does not answer"
    client <<SQL || fail "cannot create the database and its user"
CREATE DATABASE IF NOT EXISTS \`$name\` CHARACTER SET utf8mb4;
CREATE OR REPLACE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT SELECT, EXECUTE ON \`$name\`.* TO '$user'@'127.0.0.1';
GRANT SUPER ON *.* TO '$user'@'127.0.0.1';
SQL
    if [ "$fresh" = 0 ]; then
        client "$name" <"$schema" || fail "cannot load $schema"
    fi
    umask 077
    cat >"$envfile" <<ENV
ZQ_DB_HOST=127.0.0.1
ZQ_DB_PORT=$port
ZQ_DB_NAME=$name
ZQ_DB_USER=$user
ZQ_DB_PASSWORD=$password
ZQ_DB_SOCKET=$sock
ENV
    if [ -n "$owner" ]; then
        server=$(cat "$pidfile")
        (
            while kill -0 "$owner" 2>/dev/null && kill -0 "$server" 2>/dev/null; do
                sleep 1
            done
            kill -0 "$server" 2>/dev/null && "$0" stop "$dir"
        ) </dev/null >/dev/null 2>&1 &
    fi
    ;;
stop)
    stop_server
    ;;
env)
    cat "$envfile"
    ;;
sql)
    db=${3:-}
    if [ -z "$db" ]; then
        db=$(sed -n 's/^ZQ_DB_NAME=//p' "$envfile")
    fi
    client "$db"
    ;;
*)
    usage
    ;;
esac
