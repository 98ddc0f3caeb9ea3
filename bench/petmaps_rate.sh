#!/usr/bin/env bash
# One machine's rate in participants per hour, the figure that says when a
# cluster pays: petmaps maps the participants of a dataset of studies of
# 256 x 256 x 128 voxels and 40 frames (bench/mkbids.py, .nii.gz) one after
# another, each as one job of workflows/Snakefile runs it (participant
# level of one participant, Patlak with t* 30 min, regions and MRGlu, --jobs
# the processors), then the group level once. Per participant: wall and
# processor time, peak resident memory, the bytes it reads and writes; then
# the median, participants per hour on this machine (3600 s over the median
# wall time) and the group level's time. Making the dataset takes a few
# minutes per participant.
# Usage: bench/petmaps_rate.sh [--participants N] [build-dir]   (default 2)
set -euo pipefail
participants=2
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --participants) participants=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- ${args[@]+"${args[@]}"}
source "$(dirname "$0")/lib.sh"
if [ -n "$keep_dir$compare_dir" ] || [ "$size" != default ]; then
  echo "petmaps_rate.sh takes --participants N and a build dir only" >&2
  exit 2
fi
[[ $participants =~ ^[1-9][0-9]*$ ]] || { echo "--participants wants a count of at least 1" >&2; exit 2; }
need_program petmaps
"$py" -c 'import nibabel' || { echo "nibabel is missing: apt-get install python3-nibabel" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }

use_size large
"$py" "$bench_root/bench/mkbids.py" data --size "${wid}x${hgt}x$planes" --frames "$frames" \
  --participants "$participants"
jobs=$(nproc)
# Bytes of the files given, together.
bytes() { stat -c %s "$@" | awk '{ s += $1 } END { print s }'; }
echo "dataset: $participants participants of $wid x $hgt x $planes voxels, $frames float32 frames (.nii.gz)"
echo "machine: $jobs cores, load average $(cut -d' ' -f1-3 /proc/loadavg); petmaps --jobs $jobs"
printf '%-11s %10s %10s %10s %10s %10s\n' participant "wall s" "cpu s" "peak MB" "read MB" "written MB"
walls=()
for ((p = 1; p <= participants; ++p)); do
  sub=$(printf 'sub-%02d' "$p")
  /usr/bin/time -f '%e %U %S %M' -o time.txt petmaps data out participant --participant-label "$sub" \
    --model patlak --tstar 30 --glucose-column glucose --seg data/derivatives/segmentation --jobs "$jobs" \
    > run.log 2>&1 || { echo "petmaps failed on $sub:" >&2; tail -5 run.log >&2; exit 1; }
  read -r wall user sys rss < time.txt
  read_b=$(bytes "data/$sub"/pet/* data/derivatives/segmentation/"$sub"/pet/*)
  written_b=$(bytes "out/$sub"/pet/*)
  walls+=("$wall")
  awk -v s="$sub" -v w="$wall" -v c="$(awk -v u="$user" -v y="$sys" 'BEGIN { print u + y }')" -v m="$rss" \
      -v r="$read_b" -v o="$written_b" \
      'BEGIN { printf "%-11s %10.1f %10.1f %10.0f %10.0f %10.0f\n", s, w, c, m / 1024, r / 1e6, o / 1e6 }'
done
/usr/bin/time -f '%e' -o time.txt petmaps data out group > run.log 2>&1 ||
  { echo "petmaps group failed:" >&2; tail -5 run.log >&2; exit 1; }
wall=$(median "${walls[@]}")
awk -v w="$wall" -v g="$(cat time.txt)" 'BEGIN {
    printf "median wall time per participant: %.1f s\n", w
    printf "participants per hour on this machine: %.0f\n", 3600 / w
    printf "group level: %.1f s\n", g }'
