#!/usr/bin/env bash
# Builds the suite and shows it at work: writes an example study and a small
# dynamic FDG study into demo/, prints the example's header with headinfo,
# turns the dynamic study into a Patlak glucose-metabolism map with kinmap and
# prints the map's header.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/ensure-packages.sh cmake g++ make libgtest-dev

cmake -S . -B build >/dev/null
cmake --build build -j 2 --target headinfo kinmap mkstudy

mkdir -p demo
build/bin/mkstudy demo
echo "== headinfo demo/example"
build/bin/headinfo demo/example
# kinmap writes its map beside the study, as demo/fdyn.
echo "== kinmap demo/dyn 7a 3 6 (Patlak over frames 3 to 6; full printout in demo/kinmap.log)"
build/bin/kinmap demo/dyn 7a 3 6 >demo/kinmap.log 2>&1 || { tail -n 20 demo/kinmap.log; exit 1; }
tail -n 5 demo/kinmap.log
echo "== headinfo demo/fdyn (stored value x scale factor = mg/100g/min)"
build/bin/headinfo demo/fdyn
