#!/usr/bin/env bash
# The PostgreSQL 15 server the catalogue tests run against: a cluster of its own under
# /var/lib/backhaul-test/postgres, run as the postgres user, answering on 127.0.0.1:55433 only
# (its socket in a folder of its own, so it never meets the system's cluster). The role
# "SYSDBA" has a random password of this machine kept in a 0600 file and owns one UTF8
# database, backhaul_test, holding the tables of catalog/schema.sql.
#
#   postgres-test-server.sh start   install when missing, create the cluster once, start it
#                                   unless running, print the export lines:
#                                       eval "$(scripts/postgres-test-server.sh start)"
#   postgres-test-server.sh stop    stop the server
#   postgres-test-server.sh env     print the export lines
#
# start and stop run as root (through sudo when called by another user); under sudo the
# password file belongs to the calling user, who runs the tests. Messages go to stderr, so
# that stdout holds nothing but the export lines.
#
# The programs log on as SYSDBA. PostgreSQL folds unquoted names in SQL to lower case, but
# takes the user name of a logon as it is: the role is created quoted, "SYSDBA", so that
# the logon name matches it.
set -euo pipefail
if [ "${1:-}" != env ] && [ "$(id -u)" != 0 ]; then
    exec sudo "$0" "$@"
fi

readonly STATE=/var/lib/backhaul-test
readonly DATA=$STATE/postgres
readonly RUN_DIR=$STATE/postgres-run # socket and log, written by the postgres user
readonly LOG=$RUN_DIR/server.log
readonly PASSWORD_FILE=$STATE/postgres-sysdba.password
readonly DATABASE=backhaul_test
readonly PORT=55433
readonly BIN=/usr/lib/postgresql/15/bin
SCHEMA=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/catalog/schema.sql
readonly SCHEMA

say() { echo "postgres-test-server: $*" >&2; }
fail() {
    say "$*"
    exit 1
}

print_env() {
    echo "export BACKHAUL_TEST_POSTGRES_DB=$DATABASE"
    echo "export BACKHAUL_TEST_POSTGRES_PORT=$PORT"
    echo "export BACKHAUL_TEST_POSTGRES_PASSWORD_FILE=$PASSWORD_FILE"
}

as_postgres() { runuser -u postgres -- "$@"; }
# The superuser, through the socket only (peer authentication).
psql_admin() { as_postgres "$BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$RUN_DIR" -p "$PORT" "$@" >&2; }

install_when_missing() {
    [ -x "$BIN/pg_ctl" ] && return
    say "installing postgresql-15"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends postgresql-15 >&2
}

create_cluster_once() {
    [ -f "$DATA/PG_VERSION" ] && return
    say "creating the cluster in $DATA"
    install -d -m 0700 -o postgres -g postgres "$DATA"
    as_postgres "$BIN/initdb" -D "$DATA" -E UTF8 --locale=C.UTF-8 -U postgres \
        --auth-local=peer --auth-host=scram-sha-256 >&2
    cat >>"$DATA/postgresql.conf" <<EOF
# Written by scripts/postgres-test-server.sh: the test server answers on the loopback only.
listen_addresses = '127.0.0.1'
port = $PORT
unix_socket_directories = '$RUN_DIR'
EOF
    # Only the postgres user through the socket, and SYSDBA by password over 127.0.0.1.
    cat >"$DATA/pg_hba.conf" <<EOF
local all postgres peer
host $DATABASE SYSDBA 127.0.0.1/32 scram-sha-256
EOF
}

running() { as_postgres "$BIN/pg_ctl" -D "$DATA" status >/dev/null 2>&1; }

start_server() {
    install -d -m 0755 -o postgres -g postgres "$RUN_DIR"
    as_postgres "$BIN/pg_ctl" -D "$DATA" -l "$LOG" -w -t 60 start >&2 ||
        {
            tail -n 20 "$LOG" >&2 || true
            fail "the server did not come up on 127.0.0.1:$PORT"
        }
}

# A fresh random password goes to the server first and into the password file after, so a
# file that exists always names the password in force. psql reads it from stdin, never from
# its command line, and the server does not log statements that succeed.
set_password_once() {
    [ -s "$PASSWORD_FILE" ] && return
    local password temporary
    password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    printf "DO \$\$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'SYSDBA') THEN CREATE ROLE \"SYSDBA\" LOGIN; END IF;
END \$\$;
ALTER ROLE \"SYSDBA\" PASSWORD '%s';\n" "$password" | psql_admin -d postgres
    temporary=$(mktemp "$STATE/password.XXXXXX")
    chmod 0600 "$temporary"
    printf '%s\n' "$password" >"$temporary"
    chown "${SUDO_UID:-0}" "$temporary"
    mv "$temporary" "$PASSWORD_FILE"
}

create_database_once() {
    [ -n "$(as_postgres "$BIN/psql" -X -At -h "$RUN_DIR" -p "$PORT" -d postgres \
        -c "SELECT 1 FROM pg_database WHERE datname = '$DATABASE'")" ] && return
    say "creating the database $DATABASE"
    psql_admin -d postgres -c "CREATE DATABASE $DATABASE OWNER \"SYSDBA\" ENCODING 'UTF8' TEMPLATE template0"
    # The tables belong to SYSDBA, as the tests create and drop them.
    { echo 'SET ROLE "SYSDBA";'; cat "$SCHEMA"; } | psql_admin -d "$DATABASE"
}

start() {
    install_when_missing
    install -d -m 0755 "$STATE"
    create_cluster_once
    running || start_server
    set_password_once
    create_database_once
    print_env
}

stop() {
    [ -f "$DATA/PG_VERSION" ] || return 0
    running || return 0
    as_postgres "$BIN/pg_ctl" -D "$DATA" -m fast -w stop >&2
}

case "${1:-}" in
start) start ;;
stop) stop ;;
env) print_env ;;
*) fail "usage: $0 start|stop|env" ;;
esac
