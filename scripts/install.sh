#!/usr/bin/env bash
# Installs the interpreter, its man page and its documents under DESTDIR/PREFIX.
# Usage: install.sh ORV-BINARY [PREFIX] [DESTDIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$1 prefix=${2:-/usr/local} dest=${3:-}
install -D -m 755 "$bin" "$dest$prefix/bin/orv"
install -D -m 644 "$top/docs/orv.1" "$dest$prefix/share/man/man1/orv.1"
install -d "$dest$prefix/share/doc/orv"
install -m 644 "$top/README.md" "$dest$prefix/share/doc/orv/"
for f in "$top"/docs/*.md; do
  [ -e "$f" ] && install -m 644 "$f" "$dest$prefix/share/doc/orv/"
done
echo "installed $dest$prefix/bin/orv"
