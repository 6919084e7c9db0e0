#!/bin/bash
# The Firebird 3 server the tests run against, from Debian's firebird3.0-server: it listens on
# 127.0.0.1:3050 only, SYSDBA has a random password of this machine kept in a 0600 file, and
# one UTF8 database holds the catalogue tables of catalog/schema.sql.
#
#   firebird-test-server.sh start   install when missing, start unless running, wait until the
#                                   port answers, print the export lines:
#                                       eval "$(scripts/firebird-test-server.sh start)"
#   firebird-test-server.sh stop    stop the server
#   firebird-test-server.sh env     print the export lines
#
# start and stop run as root (through sudo when called by another user); under sudo the
# password file belongs to the calling user, who runs the tests. Messages go to stderr, so
# that stdout holds nothing but the export lines.
set -euo pipefail
if [ "${1:-}" != env ] && [ "$(id -u)" != 0 ]; then
    exec sudo "$0" "$@"
fi

readonly STATE=/var/lib/backhaul-test
readonly ROOT=$STATE/firebird # a Firebird root of our own: links to the installed one + our firebird.conf
readonly PASSWORD_FILE=$STATE/sysdba.password
readonly PID_FILE=$STATE/firebird.pid
readonly DATABASE=/var/lib/firebird/3.0/data/backhaul_test.fdb
readonly SECURITY_DB=/var/lib/firebird/3.0/system/security3.fdb
readonly LOCK_DIR=/run/firebird3.0
readonly PORT=3050
readonly SERVER=/usr/sbin/firebird
SCHEMA=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/catalog/schema.sql
readonly SCHEMA

say() { echo "firebird-test-server: $*" >&2; }
fail() {
    say "$*"
    exit 1
}

print_env() {
    echo "export BACKHAUL_TEST_FIREBIRD_DB=127.0.0.1:$DATABASE"
    echo "export BACKHAUL_TEST_FIREBIRD_PASSWORD_FILE=$PASSWORD_FILE"
}

server_pid() {
    local pid
    pid=$(cat "$PID_FILE" 2>/dev/null) || return 1
    [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = firebird ] && echo "$pid"
}

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }

install_when_missing() {
    [ -x "$SERVER" ] && command -v isql-fb >/dev/null && return
    say "installing firebird3.0-server"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends firebird3.0-server >&2
}

# A server the package started itself would hold the security database and the port.
stop_system_server() {
    if pidof fbguard >/dev/null || { pidof firebird >/dev/null && ! server_pid >/dev/null; }; then
        say "stopping the system's Firebird service"
        service firebird3.0 stop >&2 || true
    fi
}

write_root() {
    local installed entry
    installed=$(echo /usr/lib/*/firebird/3.0)
    [ -f "$installed/firebird.msg" ] || fail "no Firebird installation under $installed"
    install -d -m 0755 "$STATE" "$ROOT"
    for entry in "$installed"/*; do
        [ "$(basename "$entry")" = firebird.conf ] || ln -sfn "$entry" "$ROOT/$(basename "$entry")"
    done
    cat >"$ROOT/firebird.conf" <<EOF
# Written by scripts/firebird-test-server.sh: the test server answers on the loopback only.
RemoteBindAddress = 127.0.0.1
RemoteServicePort = $PORT
UdfAccess = None
EOF
    install -d -m 0770 -o firebird -g firebird "$LOCK_DIR"
}

# Done once per machine, while no server holds the security database: a fresh random password
# goes into the security database first and into the password file after, so a file that
# exists always names the password in force.
set_password_once() {
    [ -s "$PASSWORD_FILE" ] && return
    local password temporary
    password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    printf "create or alter user SYSDBA password '%s';\ncommit;\n" "$password" |
        runuser -u firebird -- isql-fb -q -user SYSDBA "$SECURITY_DB" >&2
    temporary=$(mktemp "$STATE/password.XXXXXX")
    chmod 0600 "$temporary"
    printf '%s\n' "$password" >"$temporary"
    chown "${SUDO_UID:-0}" "$temporary"
    mv "$temporary" "$PASSWORD_FILE"
}

start_server() {
    FIREBIRD=$ROOT start-stop-daemon --start --quiet --background --make-pidfile \
        --pidfile "$PID_FILE" --chuid firebird --exec "$SERVER"
    local pid tries
    pid=$(cat "$PID_FILE")
    for ((tries = 0; tries < 400; tries++)); do
        port_answers && return
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    tail -n 20 /var/log/firebird/firebird3.0.log >&2 2>/dev/null || true
    fail "the server did not come up on 127.0.0.1:$PORT"
}

isql_as_sysdba() {
    ISC_USER=SYSDBA ISC_PASSWORD=$(head -n 1 "$PASSWORD_FILE") isql-fb -q "$@" >&2
}

create_database_once() {
    [ -f "$DATABASE" ] && return
    say "creating $DATABASE"
    echo "create database '127.0.0.1:$DATABASE' default character set UTF8;" | isql_as_sysdba
    isql_as_sysdba -i "$SCHEMA" "127.0.0.1:$DATABASE"
}

start() {
    install_when_missing
    if ! server_pid >/dev/null; then
        stop_system_server
        write_root
        set_password_once
        start_server
    fi
    create_database_once
    print_env
}

stop() {
    local pid tries
    pid=$(server_pid) || {
        rm -f "$PID_FILE"
        return 0
    }
    kill -TERM "$pid"
    for ((tries = 0; tries < 200; tries++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$PID_FILE"
}

case "${1:-}" in
start) start ;;
stop) stop ;;
env) print_env ;;
*) fail "usage: $0 start|stop|env" ;;
esac
