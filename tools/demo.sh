#!/usr/bin/env bash
# Builds the suite and shows it at work: writes an example study into demo/
# and prints its header with headinfo.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make libgtest-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
fi

cmake -S . -B build >/dev/null
cmake --build build -j 2 --target headinfo mkstudy

mkdir -p demo
build/bin/mkstudy demo
echo "== headinfo demo/example"
build/bin/headinfo demo/example
