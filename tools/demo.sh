#!/usr/bin/env bash
# The suite's main job on a study it makes itself: builds what it needs, writes
# a digital brain phantom's FDG and reference-tissue studies as a scanner
# exports them into demo/phantom, and runs them through the chain
# (tools/petchain.sh): ieetrans, kinmap (rCMRG, Patlak 7a and 7b), refmap
# (DVR), headinfo, anapng figures (montages with numbered colour bars, maps of
# one quantity in one window) and the validation table against the truth; the
# same studies as BIDS-PET datasets through the modern chain (petimport,
# kinmap 7a, refmap DVR, petexport), and regionplot's Patlak and Logan plots
# of the phantom's regions.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/ensure-packages.sh cmake g++ make libgtest-dev libpng-dev libcairo2-dev fonts-dejavu-core \
  libnifti2-dev nlohmann-json3-dev zlib1g-dev python3 python3-numpy

cmake -S . -B build >/dev/null
cmake --build build -j 2 --target petphantom ieetrans kinmap refmap headinfo anapng petimport regionplot petexport

# 2 % count noise from a fixed seed, for a realistic look. Much more noise
# lifts the background's rCMRG mean, where kinmap zeroes negative values.
bash tools/petchain.sh build/bin demo/phantom --noise 2
