#!/usr/bin/env bash
# The suite's main job on a study it makes itself: builds what it needs, writes
# a digital brain phantom's FDG and reference-tissue studies as a scanner
# exports them into demo/phantom, and runs them through the chain
# (tools/petchain.sh): ieetrans, kinmap (rCMRG, Patlak 7a and 7b), refmap
# (DVR), headinfo, anapng figures (montages with numbered colour bars, maps of
# one quantity in one window) and the validation table against the truth; the
# same studies as BIDS-PET datasets through the modern chain (petimport,
# kinmap 7a, refmap DVR, petexport), and regionplot's Patlak and Logan plots
# of the phantom's regions. Then the modern route on the whole dataset:
# petmaps maps every participant of the phantom's BIDS-PET dataset
# (demo/phantom/bids) with Patlak (FDG, plasma input) and Logan (reference
# region), writes a quality-control page per participant and one for the
# group (demo/phantom/derivatives/*.html), and tools/petmaps_check.py prints,
# per participant and region, the truth, an independent fit of the region
# curves, petmaps' value and the differences.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/ensure-packages.sh cmake g++ make libgtest-dev libpng-dev libcairo2-dev fonts-dejavu-core \
  libnifti2-dev nlohmann-json3-dev zlib1g-dev python3 python3-numpy

cmake -S . -B build >/dev/null
cmake --build build -j 2 --target petphantom ieetrans kinmap refmap headinfo anapng petimport regionplot petexport petmaps

# 2 % count noise from a fixed seed, for a realistic look. Much more noise
# lifts the background's rCMRG mean, where kinmap zeroes negative values.
bash tools/petchain.sh build/bin demo/phantom --noise 2

# The protocol: Patlak from 25 min (frames 21 to 27), Logan from 60 min
# (frames 21 to 26), the occipital cortex as the reference region with its
# efflux constant k2' (0.037/min, the phantom's and refmap's F-18 preset).
d=demo/phantom
rm -rf "$d/derivatives"
step() { printf '\n== %s\n' "$*"; }
maps=(build/bin/petmaps "$d/bids" "$d/derivatives")
seg=(--seg "$d/bids/derivatives/segmentation")
step "petmaps: Patlak Ki and MRGlu of every participant's FDG session"
"${maps[@]}" participant --model patlak --tracer FDG --tstar 25 "${seg[@]}" --glucose-column glucose
step "petmaps: Logan DVR of every participant's reference-tissue session"
"${maps[@]}" participant --model logan-ref --tracer FDOPA --ref-region occipital --k2prime 0.037 --tstar 60 "${seg[@]}"
step "petmaps: the group tables and quality-control pages"
"${maps[@]}" group
ls "$d"/derivatives/group_*.tsv "$d"/derivatives/*.html
step "petmaps against the truth and an independent fit of the region curves"
/usr/bin/python3 tools/petmaps_check.py "$d/bids" "$d/derivatives"
