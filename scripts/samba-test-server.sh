#!/usr/bin/env bash
# The Samba file server the SMB tests run against: smbd from Debian's samba, run as root entirely
# from a state folder of its own under /var/lib/backhaul-test/samba (its own smb.conf, passdb,
# locks, caches and pid file; never the system's /etc/samba), answering SMB2/3 on 127.0.0.1:44545
# only, without NetBIOS. One user, backhaul, has a random password of this machine kept in a 0600
# file and maps to root, so that the tests, which run as root, may read and change every file the
# server holds. The shares serve folders under one root:
#
#   one        ROOT/one
#   onealias   ROOT/one again: one server folder reached through two shares
#   two        ROOT/two
#   durable    ROOT/durable, written through: every write reaches the disk before it is answered
#              (sync always); the plain shares keep Samba's default, a flush honoured (strict sync)
#
# Tests make a temporary folder of their own under a share's folder and reach it through an
# smbnetfs mount as MOUNTPOINT/127.0.0.1:44545/SHARE/... (tests/support/SmbMount.h). smbd counts
# what it serves (smbd profiling level), so `smbstatus -s CONF --profile` shows, for example,
# the SMB2 FLUSH requests it got and the fsync calls it made.
#
#   samba-test-server.sh start   install samba and smbnetfs when missing, write the configuration
#                                and the user once, start smbd unless running, wait until the
#                                port answers, print the export lines:
#                                    eval "$(scripts/samba-test-server.sh start)"
#   samba-test-server.sh stop    stop the server
#   samba-test-server.sh env     print the export lines:
#     BACKHAUL_TEST_SMB_PORT           the port on 127.0.0.1
#     BACKHAUL_TEST_SMB_ROOT           the folder holding each share's folder
#     BACKHAUL_TEST_SMB_USER           the user name
#     BACKHAUL_TEST_SMB_PASSWORD_FILE  its password, on the file's first line
#     BACKHAUL_TEST_SMB_CONF           the server's smb.conf (for smbstatus -s)
#
# start and stop run as root (through sudo when called by another user). Messages go to stderr,
# so that stdout holds nothing but the export lines.
set -euo pipefail
if [ "${1:-}" != env ] && [ "$(id -u)" != 0 ]; then
    exec sudo "$0" "$@"
fi

readonly STATE=/var/lib/backhaul-test
readonly HOME_DIR=$STATE/samba # everything smbd keeps
readonly CONF=$HOME_DIR/smb.conf
readonly LOG=$HOME_DIR/log/smbd.log
readonly PID_FILE=$HOME_DIR/run/smbd.pid
readonly ROOT=$STATE/samba-shares
readonly PASSWORD_FILE=$STATE/samba-user.password
readonly USER_NAME=backhaul
readonly PORT=44545

say() { echo "samba-test-server: $*" >&2; }
fail() {
    say "$*"
    exit 1
}

print_env() {
    echo "export BACKHAUL_TEST_SMB_PORT=$PORT"
    echo "export BACKHAUL_TEST_SMB_ROOT=$ROOT"
    echo "export BACKHAUL_TEST_SMB_USER=$USER_NAME"
    echo "export BACKHAUL_TEST_SMB_PASSWORD_FILE=$PASSWORD_FILE"
    echo "export BACKHAUL_TEST_SMB_CONF=$CONF"
}

install_when_missing() {
    command -v smbd >/dev/null && command -v smbnetfs >/dev/null && command -v pdbedit >/dev/null && return
    say "installing samba and smbnetfs"
    export DEBIAN_FRONTEND=noninteractive
    # Debian's package would start the system's own smbd on every address: no service starts
    # while it installs, and none is left enabled.
    local policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 0755 "$policy"
        trap "rm -f $policy" EXIT
    fi
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends samba smbnetfs smbclient fuse3 >&2
    if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
        systemctl disable --now smbd nmbd samba-ad-dc >/dev/null 2>&1 || true
    fi
}

write_configuration() {
    install -d -m 0755 "$HOME_DIR" "$HOME_DIR"/{lock,state,cache,run,ncalrpc,binddns,log} "$ROOT"
    install -d -m 0700 "$HOME_DIR/private"
    install -d -m 0777 "$ROOT"/{one,two,durable}
    # Written anew on every start: a change here takes effect at the next start.
    local temporary
    temporary=$(mktemp "$HOME_DIR/smb.conf.XXXXXX")
    cat >"$temporary" <<EOF
# Written by scripts/samba-test-server.sh: the SMB test server answers on the loopback only.
[global]
    server role = standalone server
    workgroup = BACKHAUL
    interfaces = 127.0.0.1
    bind interfaces only = yes
    smb ports = $PORT
    disable netbios = yes
    server min protocol = SMB2_02
    private dir = $HOME_DIR/private
    lock directory = $HOME_DIR/lock
    state directory = $HOME_DIR/state
    cache directory = $HOME_DIR/cache
    pid directory = $HOME_DIR/run
    ncalrpc dir = $HOME_DIR/ncalrpc
    binddns dir = $HOME_DIR/binddns
    passdb backend = tdbsam:$HOME_DIR/private/passdb.tdb
    username map = $HOME_DIR/users.map
    log file = $LOG
    max log size = 1000
    log level = 1
    smbd profiling level = on
    load printers = no
    printcap name = /dev/null
    disable spoolss = yes
    usershare path =
    # The tests compare times and modes with what they set, not with DOS attributes kept aside.
    store dos attributes = no
    map archive = no

[one]
    path = $ROOT/one
    read only = no

[onealias]
    path = $ROOT/one
    read only = no

[two]
    path = $ROOT/two
    read only = no

[durable]
    path = $ROOT/durable
    read only = no
    sync always = yes
    strict sync = yes
EOF
    mv "$temporary" "$CONF"
    chmod 0644 "$CONF"
    # The SMB user is root on this server.
    echo "root = $USER_NAME" >"$HOME_DIR/users.map"
}

# A fresh random password goes to the passdb first and into the password file after, so a file
# that exists always names the password in force. smbpasswd reads it from stdin.
set_password_once() {
    [ -s "$PASSWORD_FILE" ] && pdbedit -s "$CONF" -u root >/dev/null 2>&1 && return
    local password temporary
    password=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$CONF" -s -a root >/dev/null 2>&1 ||
        fail "smbpasswd could not add the user"
    temporary=$(mktemp "$STATE/password.XXXXXX")
    chmod 0600 "$temporary"
    printf '%s\n' "$password" >"$temporary"
    chown "${SUDO_UID:-0}" "$temporary"
    mv "$temporary" "$PASSWORD_FILE"
}

# The pid file outlives a reboot: its number must still name smbd.
running() {
    [ -s "$PID_FILE" ] && [ "$(cat "/proc/$(cat "$PID_FILE")/comm" 2>/dev/null)" = smbd ]
}

answering() { (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; }

start_server() {
    smbd -D -s "$CONF" || fail "smbd did not start (see $LOG)"
    for _ in $(seq 100); do
        answering && return
        sleep 0.1
    done
    tail -n 20 "$LOG" >&2 || true
    fail "the server did not come up on 127.0.0.1:$PORT"
}

start() {
    install_when_missing
    install -d -m 0755 "$STATE"
    write_configuration
    set_password_once
    running || start_server
    print_env
}

stop() {
    running || return 0
    local pid
    pid=$(cat "$PID_FILE")
    kill "$pid"
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "smbd ($pid) did not stop"
}

case "${1:-}" in
start) start ;;
stop) stop ;;
env) print_env ;;
*) fail "usage: $0 start|stop|env" ;;
esac
