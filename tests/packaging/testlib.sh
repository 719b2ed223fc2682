# Helpers of the packaging tests, sourced by POSIX sh scripts.

passed=0
failed=0

fail() {
    printf 'FAIL: %s\n' "$1" >&2
    failed=$((failed + 1))
}

pass() { passed=$((passed + 1)); }

# expect_text WHAT EXPECTED ACTUAL
expect_text() {
    if [ "$2" = "$3" ]; then
        pass
    else
        printf 'FAIL: %s\n--- expected\n%s\n--- actual\n%s\n---\n' "$1" "$2" "$3" >&2
        failed=$((failed + 1))
    fi
}

expect_absent() {
    if [ -e "$2" ]; then fail "$1: $2 exists"; else pass; fi
}

# wait_for WHAT COMMAND...: polls COMMAND until it succeeds, 10 s at most.
wait_for() {
    what=$1
    shift
    tries=200
    until "$@"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            fail "timed out waiting for $what"
            return 1
        fi
        sleep 0.05
    done
    pass
}

# A fresh installation root with etc/ and a logger that writes to ROOT/syslog.
make_root() {
    dir=$(mktemp -d "${TMPDIR:-/tmp}/tethra-pkg.XXXXXX") || return 1
    mkdir "$dir/etc" || return 1
    printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/syslog"\n' "$dir" >"$dir/logger"
    chmod +x "$dir/logger"
    echo "$dir"
}

finish() {
    printf '%d passed, %d failed\n' "$passed" "$failed"
    [ "$failed" -eq 0 ] || exit 1
    exit 0
}
