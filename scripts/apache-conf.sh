#!/usr/bin/env bash
# Prints an Apache httpd configuration that serves ROOT on 127.0.0.1:PORT with ORV as the CGI
# program for ".orv" pages (mod_actions hands the page to the interpreter, which finds it through
# PATH_TRANSLATED). RUNDIR holds the pid file, the logs and cgi-bin/orv, a copy of or link to the
# interpreter. Apache started as root runs its children as USER (default www-data): ROOT, RUNDIR
# and the interpreter must be readable by that user.
# Usage: apache-conf.sh ROOT PORT RUNDIR [USER] [EXTRA-LINES]
set -euo pipefail
root=$1 port=$2 run=$3 user=${4:-www-data} extra=${5:-}
mods=/usr/lib/apache2/modules
cat <<CONF
ServerRoot "$run"
PidFile "$run/httpd.pid"
Listen 127.0.0.1:$port
ServerName 127.0.0.1
User $user
Group $user
ErrorLog "$run/error.log"
LogLevel warn
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule mime_module $mods/mod_mime.so
LoadModule dir_module $mods/mod_dir.so
LoadModule alias_module $mods/mod_alias.so
LoadModule actions_module $mods/mod_actions.so
LoadModule cgi_module $mods/mod_cgi.so
LoadModule env_module $mods/mod_env.so
TypesConfig /etc/mime.types
DocumentRoot "$root"
DirectoryIndex index.orv
ScriptAlias /cgi-bin/ "$run/cgi-bin/"
<Directory "$root">
  Require all granted
</Directory>
<Directory "$run/cgi-bin">
  Require all granted
</Directory>
AddHandler orv-page .orv
Action orv-page /cgi-bin/orv
$extra
CONF
