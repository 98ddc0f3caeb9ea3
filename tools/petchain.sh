#!/usr/bin/env bash
# petchain.sh BIN DIR [petphantom options]: the whole chain of a PET study on
# the digital phantom, with the programs of BIN, in the work directory DIR:
# petphantom writes an FDG and a reference-tissue study as GE IEE image sets;
# ieetrans turns them into ANALYZE frames; kinmap makes rCMRG (option 3, last
# frame) and Patlak (7a, 7b, late frames) maps, refmap a DVR map (late
# window). The modern chain takes the same studies as BIDS-PET datasets:
# petimport, kinmap 7a and refmap DVR (float maps, frame times from the
# headers), petexport to NIfTI-1. regionplot
# draws the Patlak and Logan plots of the regions (png/*_plot.png and .tsv).
# headinfo shows each map's header and anapng draws a montage of
# its planes with a numbered colour bar, maps of one quantity in one window;
# phantom_check.py compares the maps' region means with the truth and ends
# with status 1 when a mean lies outside its tolerance.
set -euo pipefail

# The switch that selects the textbook computation in kinmap and refmap
# (placed right after the program name). Emptied, the textbook rows of the
# table show their expected values and "not run".
TEXTBOOK_SWITCH="--textbook"

[ $# -ge 2 ] || { echo "usage: petchain.sh BIN DIR [petphantom options]" >&2; exit 2; }
bin=$(cd "$1" && pwd)
tools=$(cd "$(dirname "$0")" && pwd)
dir=$2
shift 2
mkdir -p "$dir/png" "$dir/log"
cd "$dir"
# Maps of an earlier run would otherwise join this run's table; the imported
# studies go too, since petimport replaces only a study it recorded itself.
rm -f fdg_rcmrg.* fdg_rcmrg_tb.* fdg_7a.* fdg_7b.* ref_dvr.* ref_dvr_tb.* bids_fdg_7a.* bids_ref_dvr.* \
  bids_*.nii.gz bids_*.json png/*.png png/*.tsv bfdgF* brefF*

step() { printf '\n== %s\n' "$*"; }
# run LOG COMMAND...: the command's printout goes to log/LOG; on failure its
# last lines are shown and the chain stops.
run() {
  local log=log/$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 20 "$log"
    echo "petchain: failed: $* (printout in $dir/$log)" >&2
    exit 1
  fi
}
# keep OLD NEW: renames an ANALYZE pair.
keep() { mv -f "$1.img" "$2.img"; mv -f "$1.hdr" "$2.hdr"; }
value() { awk -v k="$1" '$1 == k { $1 = ""; print substr($0, 2) }' "$2"; }

step "petphantom: digital brain phantom, FDG and reference-tissue studies"
"$bin/petphantom" . "$@"
planes=$(value planes fdg_truth.txt)
read -r first last <<<"$(value patlak_frames fdg_truth.txt)"
frame=$(value rcmrg_frame fdg_truth.txt)
read -r rfirst rlast <<<"$(value dvr_frames ref_truth.txt)"
rframes=$(value frames ref_truth.txt)

step "ieetrans fdg 3 2: FDG image set to 16-bit ANALYZE frames fdgF1..fdgF$(value frames fdg_truth.txt)"
run ieetrans_fdg.log "$bin/ieetrans" fdg 3 2
tail -n 3 log/ieetrans_fdg.log
step "ieetrans ref 3 1: reference-tissue image set to 8-bit frames refF1..refF$rframes (refmap reads bytes)"
run ieetrans_ref.log "$bin/ieetrans" ref 3 1
tail -n 3 log/ieetrans_ref.log

maps=()
step "kinmap fdgF$frame 3: rCMRG from frame $frame, plasma curve fdgF$frame.blf, default rate constants"
run kinmap_rcmrg.log "$bin/kinmap" "fdgF$frame" 3
keep "ffdgF$frame" fdg_rcmrg
maps+=(fdg_rcmrg)
if [ -n "$TEXTBOOK_SWITCH" ]; then
  step "kinmap $TEXTBOOK_SWITCH fdgF$frame 3: rCMRG, textbook computation"
  run kinmap_rcmrg_tb.log "$bin/kinmap" "$TEXTBOOK_SWITCH" "fdgF$frame" 3
  keep "ffdgF$frame" fdg_rcmrg_tb
  maps+=(fdg_rcmrg_tb)
fi

step "kinmap fdgF 7a $first $last: Patlak metabolism, plasma curve fdgF.blf"
run kinmap_7a.log "$bin/kinmap" fdgF 7a "$first" "$last"
keep ffdgF fdg_7a
maps+=(fdg_7a)

# With a raw plasma curve 7b counts frame times from 0; for late frames it
# takes the plasma values at the frame midpoints (start, Cp, integral).
step "kinmap fdgF 7b $first $last: Patlak uptake, midpoint plasma values fdg_mid.blf as fdgF.blf"
mv -f fdgF.blf fdg_raw.blf
cp fdg_mid.blf fdgF.blf
run kinmap_7b.log "$bin/kinmap" fdgF 7b "$first" "$last"
mv -f fdg_raw.blf fdgF.blf
keep ffdgF fdg_7b
maps+=(fdg_7b)

step "refmap refF 1 $planes $rfirst $rlast $rframes 1 1: Logan DVR, reference curve refF.txt"
run refmap_dvr.log "$bin/refmap" refF 1 "$planes" "$rfirst" "$rlast" "$rframes" 1 1
keep refFF_dvr ref_dvr
maps+=(ref_dvr)
if [ -n "$TEXTBOOK_SWITCH" ]; then
  step "refmap $TEXTBOOK_SWITCH refF ...: Logan DVR, textbook computation"
  run refmap_dvr_tb.log "$bin/refmap" "$TEXTBOOK_SWITCH" refF 1 "$planes" "$rfirst" "$rlast" "$rframes" 1 1
  keep refFF_dvr ref_dvr_tb
  maps+=(ref_dvr_tb)
fi

# top MAP...: the largest value of the maps (glmax x funused1 of their
# headers), rounded up to two significant digits: one window for maps of one
# quantity, so that one colour means one value in all of them.
top() {
  /usr/bin/python3 - "$@" <<'PY'
import math, struct, sys
high = 0.0
for name in sys.argv[1:]:
    with open(name + ".hdr", "rb") as f:
        h = f.read(348)
    high = max(high, struct.unpack_from("<i", h, 140)[0] * struct.unpack_from("<f", h, 112)[0])
step = 10 ** (math.floor(math.log10(high)) - 1) if high > 0 else 1
print("%g" % (math.ceil(high / step - 1e-9) * step))
PY
}
# Glucose metabolism (rCMRG and Patlak 7a, mg/100g/min) and DVR are each drawn
# in one window; Patlak 7b (uL/g/min) has its own.
window_of() {
  case $1 in
    fdg_rcmrg*|*fdg_7a) echo "$glucose" ;;
    *ref_dvr*) echo "$dvr" ;;
    *) echo "$other" ;;
  esac
}
glucose=$(top $(printf '%s\n' "${maps[@]}" | grep -E '^(bids_)?fdg_(rcmrg|7a)'))
dvr=$(top $(printf '%s\n' "${maps[@]}" | grep -E '^(bids_)?ref_dvr'))
other=$(top fdg_7b)

# The modern chain: the same studies as BIDS-PET datasets, through petimport,
# kinmap and refmap, and out as NIfTI-1 with petexport.
glu=$(value cpglu fdg_truth.txt)
step "petimport fdg_pet.nii.gz --blood fdg_blood.tsv --glucose $glu --out bfdg: BIDS-PET FDG study to 16-bit frames bfdgF1.. and bfdgF.blf"
run petimport_fdg.log "$bin/petimport" fdg_pet.nii.gz --blood fdg_blood.tsv --glucose "$glu" --out bfdg
tail -n 2 log/petimport_fdg.log
# Each frame's start and duration come from its header.
kinopts=(--textbook --float --header-times)
step "kinmap ${kinopts[*]} bfdgF 7a $first $last: Patlak metabolism of the imported study"
run kinmap_bids_7a.log "$bin/kinmap" "${kinopts[@]}" bfdgF 7a "$first" "$last"
keep fbfdgF bids_fdg_7a
maps+=(bids_fdg_7a)

step "petimport ref_pet.nii.gz --ref-mask phantom_mask.nii.gz --ref-label 4 --out bref --bits 8: reference study to 8-bit frames and brefF.txt"
run petimport_ref.log "$bin/petimport" ref_pet.nii.gz --ref-mask phantom_mask.nii.gz --ref-label 4 --out bref --bits 8
tail -n 2 log/petimport_ref.log
refopts=(--float)
step "refmap ${refopts[*]} brefF 1 $planes $rfirst $rlast $rframes 1 1: Logan DVR of the imported study"
run refmap_bids_dvr.log "$bin/refmap" "${refopts[@]}" brefF 1 "$planes" "$rfirst" "$rlast" "$rframes" 1 1
keep brefFF_dvr bids_ref_dvr
maps+=(bids_ref_dvr)

step "petexport: the imported study's maps as NIfTI-1 float32 on the source image's grid"
run petexport_fdg.log "$bin/petexport" bids_fdg_7a --like fdg_pet.nii.gz --out bids_fdg_7a.nii.gz
run petexport_ref.log "$bin/petexport" bids_ref_dvr --like ref_pet.nii.gz --out bids_ref_dvr.nii.gz
ls bids_*.nii.gz

step "regionplot: Patlak plot of the FDG study's regions and Logan plot of the reference study's"
run regionplot_7a.log "$bin/regionplot" fdgF 7a "$first" "$last" --mask phantom_mask --out png/fdg_7a_plot.png
run regionplot_dvr.log "$bin/regionplot" refF dvr "$rfirst" "$rlast" "$rframes" 1 --mask phantom_mask \
  --out png/ref_dvr_plot.png
ls png/fdg_7a_plot.* png/ref_dvr_plot.*

step "headinfo and anapng on each map (montage of 12 planes, colour bar, one window per quantity)"
for m in "${maps[@]}"; do
  run "headinfo_$m.log" "$bin/headinfo" "$m"
  colours=hot
  [[ $m == *ref_* ]] && colours=rainbow
  run "anapng_$m.log" "$bin/anapng" "$m" "png/$m.png" -c "$colours" -m 12 -w 0 "$(window_of "$m")"
  printf '%-13s %s; %s\n' "$m" "$(grep -m1 'Image Width' "log/headinfo_$m.log")" \
    "$(grep -m1 Scalefactor "log/headinfo_$m.log" | awk '{print $1, $2}')"
  printf '%-13s %s\n' "" "$(tail -n 1 "log/anapng_$m.log")"
done

step "validation: region means of the maps against the truth"
/usr/bin/python3 "$tools/phantom_check.py" . --check
