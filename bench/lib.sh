# Shared by the benchmark scripts (sourced, not run): options, the study
# sizes and their generators, timing of interleaved runs, medians, and
# keeping or comparing a run's outputs.
#
# Options of every script:
#   --runs N        interleaved rounds of read / program / numpy (default 5)
#   --large         the study of 256 x 256 x 128 voxels and 40 frames in
#                   place of the default 256 x 256 x 63 and 24 frames
#   --keep DIR      copy the program's outputs and console log into DIR
#   --compare DIR   compare them with those kept earlier in DIR; exit 1 when
#                   any byte differs
#   [build-dir]     where bin/ lies (default: build)

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=5
keep_dir=
compare_dir=
size=default
build_dir=$bench_root/build
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --keep) mkdir -p "$2"; keep_dir=$(cd "$2" && pwd); shift 2 ;;
    --compare) compare_dir=$(cd "$2" && pwd); shift 2 ;;
    --large) size=large; shift ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option: $1 (--help lists them)" >&2; exit 2 ;;
    *) build_dir=$1; shift ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "--runs wants a count of at least 1, not '$runs'" >&2; exit 2; }
[ -d "$build_dir/bin" ] || {
  echo "no programs in $build_dir/bin: build first (cmake -S . -B build && cmake --build build)" >&2
  exit 1
}
bench_bin=$(cd "$build_dir/bin" && pwd)
# Programs are called by name, so that the command echoed in their console
# text does not depend on where the build lies.
export PATH="$bench_bin:$PATH"
py=/usr/bin/python3   # Debian's, with python3-numpy
"$py" -c 'import numpy' || { echo "numpy is missing: apt-get install python3-numpy" >&2; exit 1; }

# Stops with a clear message when a program is not built.
need_program() {
  [ -x "$bench_bin/$1" ] || { echo "$1 not built: $bench_bin/$1" >&2; exit 1; }
}

# The study sizes: width, height, planes, frames, then the first frame of
# kinmap's Patlak window (about the last third of the frames, ending at the
# last) and of refmap's fit window (the last 15 frames). default is the
# size the earlier figures were taken on; large is that of a study today.
declare -A study_sizes=(
  [tiny]="8 8 2 27 19 13"
  [small]="128 128 47 27 19 13"
  [default]="256 256 63 24 15 10"
  [mid]="256 256 96 32 22 18"
  [large]="256 256 128 40 27 26"
)
# Sets wid, hgt, planes, frames, kin_first and ref_first for a size.
use_size() {
  read -r wid hgt planes frames kin_first ref_first <<< "${study_sizes[$1]}"
}

# The studies, from the generators in bench/: mkstudy <kinmap|refmap> <base>
# for the size use_size chose.
mkstudy() {
  "$py" "$bench_root/bench/mkstudy_$1.py" "$2" "$wid" "$hgt" "$planes" "$frames"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Wall time of a command in seconds; its output goes to the file $1.
timed() {
  local log=$1; shift
  local t0=$EPOCHREALTIME
  "$@" > "$log"
  local t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs the rounds: every round reads the inputs once, runs the program, runs
# the numpy program, so that a change of load touches all three alike.
#   bench_rounds <name> <check> -- <program...> -- <numpy...>
# inputs: the array of every file the program reads; outputs: the files it
# writes into the current directory, removed before each round so that every
# round starts alike. numpy writes into np/.
bench_rounds() {
  local name=$1 check=$2; shift 3
  local prog=() np=()
  while [ "$1" != -- ]; do prog+=("$1"); shift; done
  shift
  np=("$@")
  mkdir -p np
  cat "${inputs[@]}" > /dev/null   # warm the cache
  local r tr=() tp=() tn=()
  for ((r = 0; r < runs; ++r)); do
    tr+=("$(timed /dev/null cat "${inputs[@]}")")
    rm -f "${outputs[@]}"
    tp+=("$(timed run.log "${prog[@]}")")
    tail -1 run.log | grep -q "$check" || { echo "$name failed, see its log:" >&2; tail -5 run.log >&2; exit 1; }
    tn+=("$(timed np.log "${np[@]}")")
  done
  read_t=$(median "${tr[@]}")
  prog_t=$(median "${tp[@]}")
  np_t=$(median "${tn[@]}")
  echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "runs:    medians of $runs interleaved rounds (read, $name, numpy)"
  awk -v r="$read_t" -v p="$prog_t" -v n="$np_t" -v name="$name" 'BEGIN {
      printf "read inputs once: %8.3f s\n", r
      printf "%-16s  %8.3f s\n", name ":", p
      printf "numpy:            %8.3f s\n", n
      printf "%-16s  %8.2f   (goal: at most 2)\n", name " / read:", p / r
      printf "numpy / %-8s  %8.2f   (goal: at least 5)\n", name ":", n / p }'
}

# Says whether numpy's map has the program's bytes; keeps or compares the
# outputs and run.log.
bench_outputs() {
  set -- "${outputs[@]}"
  local img=$1
  if cmp -s "$img" "np/$img"; then
    echo "numpy map: the same bytes as the program's"
  else
    echo "numpy map: $(cmp -l "$img" "np/$img" | wc -l) bytes differ from the program's"
  fi
  bench_keep_compare "$@"
}

# Keeps the given output files and run.log in --keep's directory, or compares
# them with those kept in --compare's; exit 1 when any byte differs.
bench_keep_compare() {
  if [ -n "$keep_dir" ]; then
    cp "$@" run.log "$keep_dir/"
    echo "outputs kept in $keep_dir"
  fi
  if [ -n "$compare_dir" ]; then
    local f bad=0
    for f in "$@"; do
      cmp -s "$f" "$compare_dir/$f" || { echo "DIFFERS: $f" >&2; bad=1; }
    done
    if ! cmp -s run.log "$compare_dir/run.log"; then
      echo "DIFFERS: console log" >&2
      diff "$compare_dir/run.log" run.log | head -10 >&2
      bad=1
    fi
    [ $bad = 0 ] || exit 1
    echo "outputs and console log: identical to $compare_dir"
  fi
}
