#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing.
set -euo pipefail
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
need=()
for p in cmake ninja-build g++ lld make zlib1g-dev libminizip-dev libgtest-dev libssl-dev nkf lighttpd curl apache2 nginx-light fcgiwrap groff chromium chromium-driver python3-selenium zip unzip afl++; do
  have_pkg "$p" || need+=("$p")
done
command -v python3 >/dev/null 2>&1 || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
