#!/usr/bin/env bash
# Prints the lighttpd configuration that serves ROOT on 127.0.0.1:PORT with ORV as the CGI
# program for ".orv" pages, its error log in RUNDIR. `make serve` and the web-server tests both
# use it, so the tests check the configuration users get.
# Usage: lighttpd-conf.sh ROOT PORT ORV RUNDIR [EXTRA-LINES]
set -euo pipefail
root=$1 port=$2 orv=$3 run=$4 extra=${5:-}
cat <<CONF
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $port
server.modules = ("mod_cgi", "mod_setenv")
server.errorlog = "$run/error.log"
index-file.names = ("index.orv")
cgi.assign = (".orv" => "$orv")
# Japanese forms send Shift_JIS or EUC-JP bytes in the query: lighttpd would refuse them as
# invalid UTF-8 with its own 400 answer.
server.http-parseopts = ( "url-invalid-utf8-reject" => "disable" )
$extra
CONF
