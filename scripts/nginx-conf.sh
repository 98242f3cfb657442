#!/usr/bin/env bash
# Prints an nginx configuration that serves ROOT on 127.0.0.1:PORT and passes ".orv" pages to
# fcgiwrap listening on RUNDIR/fcgiwrap.sock, which runs ORV as the CGI program: SCRIPT_FILENAME
# names the interpreter, PATH_TRANSLATED the page.
# Usage: nginx-conf.sh ROOT PORT ORV RUNDIR [EXTRA-FASTCGI-LINES]
set -euo pipefail
root=$1 port=$2 orv=$3 run=$4 extra=${5:-}
cat <<CONF
daemon off;
master_process on;
worker_processes 1;
pid $run/nginx.pid;
error_log $run/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $run/body;
  fastcgi_temp_path $run/fastcgi;
  proxy_temp_path $run/proxy;
  uwsgi_temp_path $run/uwsgi;
  scgi_temp_path $run/scgi;
  server {
    listen 127.0.0.1:$port;
    server_name 127.0.0.1;
    root $root;
    index index.orv;
    location ~ \.orv\$ {
      if (!-f \$request_filename) { return 404; }
      fastcgi_param SCRIPT_FILENAME $orv;
      fastcgi_param PATH_TRANSLATED \$request_filename;
      fastcgi_param SCRIPT_NAME \$fastcgi_script_name;
      fastcgi_param QUERY_STRING \$query_string;
      fastcgi_param REQUEST_METHOD \$request_method;
      fastcgi_param CONTENT_TYPE \$content_type;
      fastcgi_param CONTENT_LENGTH \$content_length;
      fastcgi_param REQUEST_URI \$request_uri;
      fastcgi_param SERVER_PROTOCOL \$server_protocol;
      fastcgi_param GATEWAY_INTERFACE CGI/1.1;
      fastcgi_param REMOTE_ADDR \$remote_addr;
      fastcgi_param SERVER_ADDR \$server_addr;
      fastcgi_param SERVER_PORT \$server_port;
      # The host the browser asked for, as lighttpd and Apache report it: "localhost" turns on
      # the development reports in the page.
      fastcgi_param SERVER_NAME \$host;
      $extra
      fastcgi_pass unix:$run/fcgiwrap.sock;
    }
  }
}
CONF
