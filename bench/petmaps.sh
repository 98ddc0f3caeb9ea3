#!/usr/bin/env bash
# petmaps throughput, on BIDS-PET datasets of FDG studies from bench/mkbids.py
# (float32 Bq/mL .nii.gz, plasma blood table, segmentation, glucose):
# 1. one participant of 256 x 256 x 128 voxels and 40 frames (about 1.3 GB of
#    voxels): the time `gzip -dc` takes to decompress its image (warm cache),
#    petmaps' time to map it (Patlak with t* 30 min, regions and MRGlu), their
#    ratio, and petmaps' peak memory;
# 2. three participants of 128 x 128 x 47 voxels and 27 frames: the whole
#    dataset through petmaps (participant and group level) against the chain
#    a lab runs per participant, one after another: petimport, kinmap
#    --textbook --float --header-times (Patlak 7a over the same frames) and
#    petexport.
# Medians of interleaved rounds, wall and processor time. Making the datasets
# takes a few minutes (gzip level 6, as converters write them).
# Usage: bench/petmaps.sh [--runs N] [--keep DIR] [--compare DIR] [build-dir]
#   --runs N        interleaved rounds of each comparison (default 5)
#   --keep DIR      keep the one participant's maps and region table and
#                   petmaps' console log in DIR
#   --compare DIR   compare them with those kept in DIR (exit 1 if they differ)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
for p in petmaps petimport kinmap petexport; do need_program $p; done
"$py" -c 'import nibabel' || { echo "nibabel is missing: apt-get install python3-nibabel" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }

tstar=30
fit=(--model patlak --tstar "$tstar" --glucose-column glucose)
# Fails the script with the log's end when a run did not end with status 0.
checked() {
  local log=$1; shift
  "$@" > "$log" 2>&1 || { echo "failed: $*" >&2; tail -5 "$log" >&2; exit 1; }
}
# Processor seconds (user + system) of the shell's finished children so far,
# from `times`, which must run in the shell itself (not in $(...)): its
# second line holds the children's.
cpu_seconds() {
  awk 'NR == 2 { n = split($0, f, /[ ms]+/); print f[1] * 60 + f[2] + f[3] * 60 + f[4] }' "$1"
}
# Wall and processor seconds of a command, "wall cpu"; on a machine that
# others share, the processor time says more than the wall time.
clocked() {
  local t0=$EPOCHREALTIME
  times > cpu0.txt
  "$@"
  times > cpu1.txt
  awk -v a="$t0" -v b="$EPOCHREALTIME" -v c="$(cpu_seconds cpu0.txt)" -v d="$(cpu_seconds cpu1.txt)" \
    'BEGIN { printf "%.4f %.4f\n", b - a, d - c }'
}
# The median of field $1 of the "wall cpu" pairs that follow.
median_of() {
  local i=$1; shift
  median $(printf '%s\n' "$@" | cut -d' ' -f"$i")
}

# 1. One participant against gzip -dc of its image.
use_size large
"$py" "$bench_root/bench/mkbids.py" one --size "${wid}x${hgt}x$planes" --frames "$frames"
img=one/sub-01/pet/sub-01_trc-FDG_pet.nii.gz
one=(petmaps one out participant "${fit[@]}" --seg one/derivatives/segmentation)
echo "study:   $wid x $hgt x $planes, $frames float32 frames; $img of" \
     "$(awk -v b="$(stat -c %s "$img")" 'BEGIN { printf "%.2f GB", b / 1e9 }')"
echo "command: ${one[*]}"
gzip -dc "$img" > /dev/null   # warm the cache
tg=() tp=()
for ((r = 0; r < runs; ++r)); do
  tg+=("$(clocked checked /dev/null gzip -dc "$img")")
  rm -rf out
  tp+=("$(clocked checked run.log "${one[@]}")")
done
rm -rf out
/usr/bin/time -v "${one[@]}" 2> time.log > run.log
rss_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' time.log)
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs:    medians of $runs interleaved rounds (gzip -dc, petmaps); wall and processor time"
awk -v g="$(median_of 1 "${tg[@]}")" -v p="$(median_of 1 "${tp[@]}")" -v gc="$(median_of 2 "${tg[@]}")" \
    -v pc="$(median_of 2 "${tp[@]}")" -v m="$rss_kb" 'BEGIN {
    printf "                       wall       cpu\n"
    printf "gzip -dc:            %8.3f  %8.3f s\n", g, gc
    printf "petmaps:             %8.3f  %8.3f s\n", p, pc
    printf "petmaps / gzip:      %8.2f  %8.2f   (goal: at most 1.5, wall)\n", p / g, pc / gc
    printf "petmaps peak RSS:    %8.0f MB\n", m / 1024 }'
kept=()
while IFS= read -r f; do kept+=("$f"); done < <(find out/sub-01 -type f | sort)
bench_keep_compare "${kept[@]}"
rm -rf one out

# 2. Three participants: petmaps against the per-participant chain.
use_size small
"$py" "$bench_root/bench/mkbids.py" many --size "${wid}x${hgt}x$planes" --frames "$frames" --participants 3
subs=(sub-01 sub-02 sub-03)
# Patlak 7a over the frames petmaps fits: those whose midpoint is at or after t*.
read -r first last < <("$py" - many/sub-01/pet/sub-01_trc-FDG_pet.json "$tstar" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
mid = [(s + d / 2) / 60 for s, d in zip(j["FrameTimesStart"], j["FrameDuration"])]
print(next(k for k, m in enumerate(mid) if m >= float(sys.argv[2])) + 1, len(mid))
PY
)
# In chain/, as a lab's script would run it.
chain() {
  local s g pet
  for s in "${subs[@]}"; do
    g=$(awk -v s="$s" '$1 == s { print $2 }' ../many/participants.tsv)
    pet=../many/$s/pet/${s}_trc-FDG
    checked chain.log petimport "${pet}_pet.nii.gz" --blood "${pet}_recording-manual_blood.tsv" --glucose "$g" \
      --out "$s"
    checked chain.log kinmap --textbook --float --header-times "${s}F" 7a "$first" "$last" < /dev/null
    checked chain.log petexport "f${s}F" --like "${pet}_pet.nii.gz" --out "${s}_7a.nii.gz"
  done
}
whole() {
  checked run.log petmaps many out participant "${fit[@]}" --seg many/derivatives/segmentation
  checked group.log petmaps many out group
}
echo "dataset: ${#subs[@]} participants of $wid x $hgt x $planes, $frames float32 frames;" \
     "the chain's kinmap: 7a $first $last"
tc=() tp=()
for ((r = 0; r < runs; ++r)); do
  rm -rf chain out
  mkdir chain
  tc+=("$(cd chain && clocked chain)")
  tp+=("$(clocked whole)")
done
rm -rf chain out
echo "runs:    medians of $runs interleaved rounds (chain, petmaps); wall and processor time"
awk -v c="$(median_of 1 "${tc[@]}")" -v p="$(median_of 1 "${tp[@]}")" -v cc="$(median_of 2 "${tc[@]}")" \
    -v pc="$(median_of 2 "${tp[@]}")" 'BEGIN {
    printf "                                                     wall       cpu\n"
    printf "petimport + kinmap + petexport, per participant: %8.3f  %8.3f s\n", c, cc
    printf "petmaps participant + group:                     %8.3f  %8.3f s\n", p, pc
    printf "chain / petmaps:                                 %8.2f  %8.2f   (goal: above 1, wall)\n", c / p, cc / pc }'
