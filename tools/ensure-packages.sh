#!/usr/bin/env bash
# ensure-packages.sh PACKAGE...: installs the Debian packages not yet
# installed (as root), or names them and fails.
set -euo pipefail

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
else
  echo "missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
