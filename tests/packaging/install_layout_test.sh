#!/bin/sh
# "cmake --install" lays out a complete installation: programs, the start-up
# script that finds its root from its own location, the first settings file
# (kept by a later install), the systemd unit for that root, and the document
# root with the settings page's three names.
#
#   install_layout_test.sh BUILD_DIR
set -u
build=$1
. "$(dirname -- "$0")/testlib.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tethra-install.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root

install_tree() {
    cmake --install "$build" --prefix "$root" >"$tmp/install.log" 2>&1 ||
        fail "cmake --install: $(tail -n 5 "$tmp/install.log")"
}
install_tree

expect_file() { if test "$1" "$2"; then pass; else fail "test $1 $2"; fi; }
for f in bin/tethra bin/tethra.cgi etc/init; do expect_file -x "$root/$f"; done
for f in etc/tethra.cfg.example etc/settings.default www/module/tethra/css/vendri_v2.css \
    www/module/tethra/js/formpost.js; do
    expect_file -f "$root/$f"
done
for name in index.cgi set.cgi manifest.appcache.cgi; do
    expect_file -h "$root/www/module/tethra/cgi/$name"
    expect_text "$name resolves to the program" "$(readlink -f "$root/bin/tethra.cgi")" \
        "$(readlink -f "$root/www/module/tethra/cgi/$name")"
done

expect_text "first settings file" "$(cat "$root/etc/settings.default")" "$(cat "$root/etc/settings")"
expect_text "settings file mode" 640 "$(stat -c %a "$root/etc/settings")"
expect_text "unit runs this root's daemon" "ExecStart=$root/bin/tethra" \
    "$(grep '^ExecStart=' "$root/lib/systemd/tethra.service")"

# The script finds the installation from its own location.
TETHRA_SYSTEMD=0 TETHRA_LOGGER='' sh "$root/etc/init" configure ||
    fail "init configure in the installed tree"
expect_text "options from the first settings" "listen=9900" \
    "$(grep -v '^#' "$root/etc/tethra.cfg")"

echo "TETHRA_LISTEN=9911" >"$root/etc/settings"
install_tree
expect_text "a new install keeps the settings" "TETHRA_LISTEN=9911" "$(cat "$root/etc/settings")"

finish
