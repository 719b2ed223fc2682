#!/bin/sh
# The start-up script turns the settings file into the daemon's options file:
# valid, empty, out-of-range and hostile values, the token that an empty
# setting keeps, the local options fragment, and proof that no value was
# ever run by the shell.
#
#   init_settings_test.sh INIT_SCRIPT sh|busybox [TETHRA_BIN]
#
# With "busybox" the script runs under busybox ash with nothing but busybox's
# applets on its PATH, as on the router. With TETHRA_BIN the daemon parses
# the options file written for the valid case.
set -u
init=$1
mode=$2
daemon=${3:-}

. "$(dirname -- "$0")/testlib.sh"

root=$(make_root) || exit 1
trap 'rm -rf "$root"' EXIT
etc=$root/etc
marker=$root/EXECUTED
runner="sh"
path=$PATH
if [ "$mode" = busybox ]; then
    mkdir "$root/busybox" && busybox --install -s "$root/busybox" || exit 1
    runner=$root/busybox/sh
    path=$root/busybox
fi

# Runs "init ARGS" on the test root; standard output and error in out, err.
run_init() {
    env PATH="$path" TETHRA_ROOT="$root" TETHRA_SYSTEMD=0 TETHRA_LOGGER="$root/logger" \
        "$runner" "$init" "$@" >"$root/out" 2>"$root/err"
}

# The options the file sets, without the comments.
options() { grep -v '^#' "$etc/tethra.cfg"; }

# check NAME SETTINGS EXPECTED_OPTIONS [EXPECTED_WARNINGS]
# Each case starts without an options file unless keep is set.
keep=''
check() {
    [ -n "$keep" ] || rm -f "$etc/tethra.cfg"
    printf '%s\n' "$2" >"$etc/settings"
    : >"$root/syslog"
    if ! run_init configure; then
        fail "$1: configure failed: $(cat "$root/err")"
        return
    fi
    expect_text "$1: options" "$3" "$(options)"
    expect_text "$1: warnings" "${4:-0}" "$(grep -c 'ignored' "$root/err")"
    expect_text "$1: syslog" "${4:-0}" "$(grep -c 'ignored' "$root/syslog")"
}

check "every key, valid" \
    'TETHRA_LISTEN=9901
TETHRA_ACCEPT_ANYHOST=1
TETHRA_AUTHTOKEN=00112233445566aA
TETHRA_LOG_NUM_BACKUPS=3
TETHRA_MAX_SIZE=4096
TETHRA_LOG_LEVEL=3
OTHER_MODULE_KEY=kept by the page, ignored here' \
    'listen=9901
accept-anyhost=1
authToken=00112233445566aA
log-num-backups=3
log-max-size=4194304
log-level=trace'

if [ -n "$daemon" ]; then
    # The daemon reads that file without complaint: it gets as far as its
    # version line (after that it would wait for the manager).
    mkdir -p "$root/bin" && cp "$daemon" "$root/bin/tethra"
    (cd "$root/bin" && exec ./tethra >"$root/daemon.out" 2>&1) &
    daemon_pid=$!
    wait_for "daemon version line" grep -q '^Tethra v' "$root/daemon.out" ||
        fail "daemon output: $(cat "$root/daemon.out")"
    kill "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
    rm -rf "${root:?}/bin" "$etc/tethra.log"*
fi

check "bounds, comments, blanks, white space, CRLF, leading zeros" \
    '# written by hand

  TETHRA_LISTEN =  1
TETHRA_ACCEPT_ANYHOST=0
TETHRA_LOG_NUM_BACKUPS=032
TETHRA_MAX_SIZE=65535
TETHRA_LOG_LEVEL=0' \
    'listen=1
log-num-backups=32
log-max-size=67107840
log-level=error'

printf 'TETHRA_LISTEN=65535\r\nTETHRA_LOG_LEVEL=2\r\n' >"$root/crlf"
check "CRLF line ends" "$(cat "$root/crlf")" 'listen=65535
log-level=info'

check "empty values" \
    'TETHRA_LISTEN=
TETHRA_ACCEPT_ANYHOST=
TETHRA_AUTHTOKEN=
TETHRA_LOG_NUM_BACKUPS=
TETHRA_MAX_SIZE=
TETHRA_LOG_LEVEL=' \
    '' 5

check "out of range" \
    'TETHRA_LISTEN=0
TETHRA_LISTEN=65536
TETHRA_LISTEN=99999999999999999999
TETHRA_LISTEN=-1
TETHRA_LISTEN=+80
TETHRA_ACCEPT_ANYHOST=2
TETHRA_AUTHTOKEN=00112233445566a
TETHRA_AUTHTOKEN=00112233445566aa0
TETHRA_AUTHTOKEN=00112233445566ag
TETHRA_AUTHTOKEN=0x112233445566aa
TETHRA_LOG_NUM_BACKUPS=0
TETHRA_LOG_NUM_BACKUPS=33
TETHRA_MAX_SIZE=0
TETHRA_MAX_SIZE=65536
TETHRA_LOG_LEVEL=4
TETHRA_LOG_LEVEL=debug' \
    '' 16

# Each of these would create the marker file if the shell evaluated it. The
# valid first line shows that what follows does not replace it.
hostile="TETHRA_LISTEN=9900
TETHRA_LISTEN=\$(touch $marker)
TETHRA_LISTEN=\`touch $marker\`
TETHRA_LISTEN=9900;touch $marker
TETHRA_LISTEN=9900 ; touch $marker
TETHRA_LISTEN=9900 && touch $marker
TETHRA_LISTEN=9900|touch $marker
TETHRA_LISTEN='9900'
TETHRA_LISTEN=\"9900\"
TETHRA_LISTEN=9900 # comment
TETHRA_ACCEPT_ANYHOST=1\$(touch $marker)
TETHRA_AUTHTOKEN=0011223344556677\$(touch $marker)
TETHRA_AUTHTOKEN=\$(touch $marker)0011223344556677
TETHRA_LOG_LEVEL=*
TETHRA_LOG_LEVEL=\${PATH}
TETHRA_MAX_SIZE=1\`touch $marker\`
TETHRA_LISTEN\$(touch $marker)=1
\$(touch $marker)=1
\`touch $marker\`
touch $marker
;touch $marker;
=1"
check "hostile values" "$hostile" 'listen=9900' 21
expect_absent "nothing was executed" "$marker"

# The page stores an empty token when the user leaves the field blank and
# promises to keep the token in use; the script keeps it from the options
# file it wrote last.
keep=yes
check "token set" 'TETHRA_AUTHTOKEN=ffeeddccbbaa9988' 'authToken=ffeeddccbbaa9988'
check "empty token keeps it" 'TETHRA_AUTHTOKEN=' 'authToken=ffeeddccbbaa9988'
check "missing token keeps it" 'TETHRA_LISTEN=9902' 'listen=9902
authToken=ffeeddccbbaa9988'
check "malformed token keeps it" 'TETHRA_AUTHTOKEN=ffeeddccbbaa998' 'authToken=ffeeddccbbaa9988' 1
check "new token replaces it" 'TETHRA_AUTHTOKEN=0123456789ABCDEF' 'authToken=0123456789ABCDEF'
expect_text "options file mode" 640 "$(stat -c %a "$etc/tethra.cfg")"

# The local fragment is appended verbatim; an option it sets wins.
printf 'port=60123\n listen = 7000\n# local comment\n' >"$etc/tethra.local.cfg"
check "local fragment" 'TETHRA_LISTEN=9903
TETHRA_LOG_LEVEL=2' 'authToken=0123456789ABCDEF
log-level=info
port=60123
 listen = 7000'
rm -f "$etc/tethra.local.cfg"

rm -f "$etc/settings" "$etc/tethra.cfg"
run_init configure || fail "configure without a settings file failed"
expect_text "no settings file" '' "$(options)"

finish
