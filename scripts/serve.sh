#!/usr/bin/env bash
# Serves examples/ through lighttpd on loopback, with build/orv as the CGI program for ".orv".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
port=${PORT:-8080}
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
cat > "$run/lighttpd.conf" <<CONF
server.document-root = "$top/examples"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_cgi")
server.errorlog = "$run/error.log"
index-file.names = ("index.orv")
cgi.assign = (".orv" => "$top/build/orv")
CONF
echo "serving $top/examples on http://127.0.0.1:$port/ (Ctrl-C stops)"
exec lighttpd -D -f "$run/lighttpd.conf"
