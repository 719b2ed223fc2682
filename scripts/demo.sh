#!/usr/bin/env bash
# Tethra in one command: a simulated manager, the daemon, its settings page
# and a client, all on this machine.
#
#   scripts/demo.sh [--serial] [--seconds N]
#
#   --serial     the daemon talks to the simulator over a pseudo-terminal,
#                HDLC-framed, exactly as over a real serial line (default: UDP)
#   --seconds N  end by itself after N seconds of live feed (default: run
#                until Ctrl-C)
#
# Everything runs on 127.0.0.1 under a temporary directory; every process
# the demo starts is ended when it exits.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$(pwd)

serial=0
seconds=0
while [ $# -gt 0 ]; do
  case $1 in
    --serial) serial=1 ;;
    --seconds) seconds=${2:?--seconds needs a number}; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

say "Installing what is needed and building"
scripts/setup.sh
scripts/npm-setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tethra tethra-sim tethra-client tethra.cgi \
  tethra_cgi_private_etc >/dev/null
build=$project/build/release

watcher=
work=$(mktemp -d /tmp/tethra-demo.XXXXXX)
root=$work/tethra
pids=()
cleanup() {
  trap - EXIT INT TERM
  echo
  say "Cleaning up"
  [ -z "${watcher:-}" ] || kill "$watcher" 2>/dev/null || true
  if [ -f "$root/etc/tethra.pid" ]; then
    TETHRA_ROOT=$root TETHRA_SYSTEMD=0 TETHRA_LOGGER= "$root/etc/init" stop || true
  fi
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  echo "all demo processes ended; files were under $work"
}
trap cleanup EXIT
trap 'echo demo: interrupted; exit 130' INT TERM HUP

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The router's layout: bin/ with the daemon, etc/ with the start-up script,
# the settings file that the settings page edits, and the log.
mkdir -p "$root/bin" "$root/etc" "$root/dev"
cp "$build/daemon/tethra" "$root/bin/"
cp packaging/init "$root/etc/init"
listen=$(free_port)
printf 'TETHRA_LISTEN=%s\nTETHRA_ACCEPT_ANYHOST=0\nTETHRA_LOG_LEVEL=2\n' "$listen" >"$root/etc/settings"

say "Starting the simulated manager (tethra-sim)"
sim_out=$work/sim.out
if [ "$serial" = 1 ]; then
  "$build/tools/sim/tethra-sim" --pty --link "$root/dev/manager" --control-port 0 --no-stdin \
    --notify 3:2 --notify 5:1:u --log "$work/sim.log" >"$sim_out" 2>&1 &
else
  "$build/tools/sim/tethra-sim" --udp 0 --control-port 0 --no-stdin \
    --notify 3:2 --notify 5:1:u --log "$work/sim.log" >"$sim_out" 2>&1 &
fi
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$sim_out" && break; sleep 0.1; done
grep -q '^ready' "$sim_out" || { cat "$sim_out"; echo "demo: the simulator did not start" >&2; exit 1; }
if [ "$serial" = 1 ]; then
  port=$root/dev/manager
  echo "manager on pseudo-terminal $(awk '/^pty/{print $2}' "$sim_out") (link $port)"
else
  port=$(awk '/^udp/{print $3}' "$sim_out")
  echo "manager on UDP 127.0.0.1:$port"
fi
# The settings page does not set the manager's port; the router keeps it here.
printf 'port=%s\n' "$port" >"$root/etc/tethra.local.cfg"

say "Starting the daemon with the router's start-up script (etc/init start)"
export TETHRA_ROOT=$root TETHRA_SYSTEMD=0 TETHRA_LOGGER=
"$root/etc/init" start
"$root/etc/init" status || true
client=("$build/tools/client/tethra-client" --port "$listen")
for _ in $(seq 100); do "${client[@]}" --timeout 500 info >/dev/null 2>&1 && break; sleep 0.1; done

say "Serving the settings page with lighttpd"
docroot=$work/www
web/make-docroot.sh "$docroot" "$build/cgi/tethra.cgi" >/dev/null
web_port=$(free_port)
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$docroot"
server.bind = "127.0.0.1"
server.port = $web_port
server.errorlog = "$work/lighttpd-error.log"
server.modules = ("mod_cgi", "mod_setenv")
server.follow-symlink = "enable"
cgi.assign = (".cgi" => "")
index-file.names = ("index.cgi")
setenv.add-environment = ("TETHRA_ROOT" => "$root", "TETHRA_SYSTEMD" => "0", "TETHRA_LOGGER" => "")
CONF
# tethra.cgi edits /opt/tethra/etc; here that path is the demo's etc/, in a
# mount namespace of lighttpd's own, so the machine's /opt is never touched.
setsid "$build/tests/cgi/tethra_cgi_private_etc" "$root/etc" /usr/sbin/lighttpd -D -f "$work/lighttpd.conf" \
  >"$work/lighttpd.out" 2>&1 &
pids+=($!)
url="http://127.0.0.1:$web_port/module/tethra/cgi/index.cgi"
for _ in $(seq 100); do
  python3 -c "import urllib.request,sys; urllib.request.urlopen(sys.argv[1], timeout=1)" "$url" 2>/dev/null && break
  sleep 0.1
done
echo "settings page: $url"
echo "(saving there rewrites $root/etc/settings and restarts the daemon through etc/init)"

say "tethra-client info"
"${client[@]}" info

say "A command round trip: tethra-client send 0x21 0102030405 (the simulator echoes type 0x21)"
"${client[@]}" send 0x21 0102030405

say "Live notifications: tethra-client watch 0x28 (types 3 and 5)${seconds:+ }"
if [ "$seconds" -gt 0 ]; then
  echo "(for $seconds seconds)"
  "${client[@]}" watch 0x28 &
  watcher=$!
  pids+=($watcher)
  sleep "$seconds"
else
  echo "(Ctrl-C ends the demo)"
  "${client[@]}" watch 0x28 || true
fi
