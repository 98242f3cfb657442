#!/usr/bin/env bash
# Serves examples/ through lighttpd on loopback with ORV (default: the release build) as the
# CGI program for ".orv". The temporary folder with the configuration goes away however the
# server stops: Ctrl-C, kill, or a port that cannot be bound.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
port=${PORT:-8080}
orv=${ORV:-$top/build-release/orv}
root=${ROOT:-$top/examples}
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
run=$(mktemp -d)
server=
stop() {
  set +e  # a server that already ended must not stop the clean-up
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$run"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
"$top/scripts/lighttpd-conf.sh" "$root" "$port" "$orv" "$run" > "$run/lighttpd.conf"
echo "serving $root on http://127.0.0.1:$port/ (Ctrl-C stops)"
# In the background, so that a signal to this shell runs the clean-up at once.
"$lighttpd" -D -f "$run/lighttpd.conf" &
server=$!
status=0
wait "$server" || status=$?
server=
[ "$status" -eq 0 ] || echo "lighttpd stopped with status $status (is port $port free?)" >&2
exit "$status"
