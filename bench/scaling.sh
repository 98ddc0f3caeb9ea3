#!/usr/bin/env bash
# How kinmap (Patlak 7a on float32 frames, the last third or so of the
# frames) and refmap (DVR image on 8-bit frames, a window of the last 15)
# scale with the study: 128 x 128 x 47 voxels and 27 frames, 256 x 256 x 96
# and 32, 256 x 256 x 128 and 40. Per size: the voxel-frames read (voxels
# times frames read), the wall time (median of interleaved rounds over the
# sizes), the time per voxel-frame, and the peak resident memory (GNU time's
# maximum resident set size, the largest of the rounds) beside the image
# bytes read, the map written and one plane of every frame read. Then, per
# program, the spread of the time per voxel-frame over the sizes. A study of
# 8 x 8 x 2 voxels and 27 frames, run in the same rounds, gives the time a
# run takes whatever its size (start, blood or reference curve, headers):
# the part of the small size's time per voxel-frame that no loop can flatten.
# The net time per voxel-frame takes it off (wall less start-up, over the
# voxel-frames): the cost that grows with the study, whose spread is shown.
# Needs /usr/bin/time (package time).
# Usage: bench/scaling.sh [--runs N] [build-dir]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
if [ -n "$keep_dir$compare_dir" ] || [ "$size" != default ]; then
  echo "scaling.sh takes --runs N and a build dir only" >&2
  exit 2
fi
[ -x /usr/bin/time ] || { echo "GNU time is missing: apt-get install time" >&2; exit 1; }
need_program kinmap
need_program refmap
sizes=(tiny small mid large)

# Wall time in seconds and peak resident set in kB of a command, on one
# line; its output goes to the file $1.
timed_rss() {
  local log=$1; shift
  local t0=$EPOCHREALTIME
  /usr/bin/time -f %M -o rss.txt "$@" > "$log"
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" -v m="$(tail -1 rss.txt)" 'BEGIN { printf "%.4f %d\n", b - a, m }'
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs:    medians of $runs rounds, each running every size once; MB = 10^6 bytes"

# scale <program> <bytes per input voxel> <title>: the program's table.
# setup_<program> sets, for the size use_size chose: base (the study's
# name), inputs (the files read), outputs (the files written), map (the map
# image), first (the first frame read), cmd (the command line).
scale() {
  local program=$1 bpv=$2 title=$3 s r
  local -A wall_list=() rss=() first_of=() map_of=()
  for s in "${sizes[@]}"; do
    use_size "$s"
    "setup_$program"
    mkdir "$program-$s"
    (cd "$program-$s" && mkstudy "$program" "$base")
    wall_list[$s]=
    rss[$s]=0
  done
  for ((r = 0; r < runs; ++r)); do
    for s in "${sizes[@]}"; do
      use_size "$s"
      "setup_$program"
      cd "$program-$s"
      [ $r = 0 ] && cat "${inputs[@]}" > /dev/null   # warm the cache
      rm -f "${outputs[@]}"
      local t kb
      if ! read -r t kb <<< "$(timed_rss run.log "${cmd[@]}")" || ! tail -1 run.log | grep -q SAVED; then
        echo "$program failed on the $s study, see its log:" >&2
        tail -5 run.log >&2
        exit 1
      fi
      wall_list[$s]+=" $t"
      ((kb > rss[$s])) && rss[$s]=$kb
      first_of[$s]=$first
      map_of[$s]=$(stat -c %s "$map")
      cd ..
    done
  done
  echo
  echo "$title"
  printf '%-17s %7s %13s %8s %8s %8s %9s %8s %7s %13s\n' size "frames" voxel-frames "wall s" "ns/vf" "net" "peak RSS" "read" map "plane x read"
  printf '%-17s %7s %13s %8s %8s %8s %9s %8s %7s %13s\n' "" "read" "" "" "" "ns/vf" "MB" "MB" MB MB
  local per_vf=() startup=0
  for s in "${sizes[@]}"; do
    use_size "$s"
    local ts w
    read -ra ts <<< "${wall_list[$s]}"
    w=$(median "${ts[@]}")
    local row
    if [ "$s" = tiny ]; then
      printf '%-17s %7s %13s %8.3f\n' "start-up" "${first_of[$s]}..$frames" "" "$w"
      startup=$w
      continue
    fi
    row=$(awk -v w="$w" -v w0="$startup" -v wid="$wid" -v hgt="$hgt" -v pl="$planes" -v fr="$frames" \
              -v f1="${first_of[$s]}" -v bpv="$bpv" -v kb="${rss[$s]}" -v map="${map_of[$s]}" 'BEGIN {
        nr = fr - f1 + 1
        vf = wid * hgt * pl * nr
        printf "%-17s %7s %13.0f %8.3f %8.2f %8.2f %9.1f %8.1f %7.1f %13.2f|%.6f\n",
          wid "x" hgt "x" pl " x " fr, f1 ".." fr, vf, w, w / vf * 1e9, (w - w0) / vf * 1e9, kb * 1024 / 1e6,
          vf * bpv / 1e6, map / 1e6, wid * hgt * nr * bpv / 1e6, (w - w0) / vf * 1e9 }')
    echo "${row%|*}"
    per_vf+=("${row#*|}")
  done
  printf '%s\n' "${per_vf[@]}" | sort -g | awk -v p="$program" '{ v[NR] = $1 } END {
      printf "%s: spread of the net time per voxel-frame %.1f %%   (goal: flat within 20%%)\n", p, (v[NR] / v[1] - 1) * 100 }' \
    > "spread-$program"
  for s in "${sizes[@]}"; do rm -rf "$program-$s"; done
}

# Patlak over the size's window: the blood file and the frames in it.
setup_kinmap() {
  inputs=(b.blf)
  for f in $(seq "$kin_first" "$frames"); do inputs+=("b$f.hdr" "b$f.img"); done
  base=b
  outputs=(fb.img fb.hdr)
  map=fb.img
  first=$kin_first
  cmd=(kinmap b 7a "$kin_first" "$frames")
}

# DVR over every plane and the size's fit window; every frame is read.
setup_refmap() {
  inputs=(r.txt)
  for f in $(seq 1 "$frames"); do inputs+=("r$f.hdr" "r$f.img"); done
  base=r
  outputs=(rF_dvr.img rF_dvr.hdr)
  map=rF_dvr.img
  first=1
  cmd=(refmap r 1 "$planes" "$ref_first" "$frames" "$frames" 1 1)
}

scale kinmap 4 "kinmap 7a (Patlak), float32 frames: kinmap b 7a <first> <last>"
scale refmap 1 "refmap DVR image, 8-bit frames: refmap r 1 <planes> <fit from> <last> <last> 1 1"
echo
cat spread-kinmap spread-refmap
